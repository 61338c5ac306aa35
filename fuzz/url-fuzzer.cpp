// Fuzzes the URL grammar. The input is a URL and a reference. Checks: parsing
// never fails badly; a URL that parses gives the same parts when its rebuilt
// text is parsed again; when it has a host, libcurl's own parser reads the same
// host and port from the rebuilt text with the scheme http and with https (the
// only ones the tool hands to libcurl; an IP literal may come back written
// another way for the same address); a reference resolved against a URL with
// a host gives a URL whose text parses to the same parts and in which libcurl
// finds the same host and port; the shown form of the text is the text with
// the password of its user info replaced by the mask.
#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/masking.h"
#include "common/c-handle.h"
#include "fuzz/fuzz-check.h"
#include "text/url.h"

namespace {

using CurlUrl = CHandle<CURLU, curl_url_cleanup>;
using CurlString = CHandle<char, curl_free>;

// libcurl reads url's host and port from its text, as the transport hands it over.
void checkLibcurlAgrees(Url url) {
    if (!url.hasAuthority || url.host.empty()) {
        return;
    }
    for (const char* scheme : {"http", "https"}) {
        url.scheme = scheme;
        const std::string text = urlText(url);
        CurlUrl handle(curl_url());
        const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                          CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
        check(rc == CURLUE_OK, "libcurl refuses a URL with a host that the grammar accepts");
        char* host = nullptr;
        char* port = nullptr;
        curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
        const CURLUcode portRc = curl_url_get(handle.get(), CURLUPART_PORT, &port, 0);
        const CurlString hostOwner(host);
        const CurlString portOwner(port);
        check(host != nullptr && sameHost(url.host, host), "libcurl reads another host");
        if (url.port) {
            check(portRc == CURLUE_OK && std::to_string(*url.port) == port,
                  "libcurl reads another port");
        } else {
            check(portRc == CURLUE_NO_PORT, "libcurl reads a port that is not written");
        }
    }
}

void checkRoundTrip(const Url& url) {
    const Result<Url> again = parseUrlReference(urlText(url));
    check(again.has_value(), "the rebuilt text does not parse");
    check(*again == url, "the rebuilt text parses to other parts");
}

void checkShownForm(const std::string& text) {
    const std::optional<TextSpan> span = userInfoPasswordSpan(text);
    if (!span) {
        return;
    }
    check(span->offset <= text.size() && span->size <= text.size() - span->offset,
          "the password span lies outside the text");
    check(displayUrl(text) == text.substr(0, span->offset) + std::string(kMask) +
                                  text.substr(span->offset + span->size),
          "the shown form is not the text with its password masked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string text = input.ConsumeRandomLengthString(512);
    const std::string referenceText = input.ConsumeRemainingBytesAsString();
    checkShownForm(text);
    const Result<Url> url = parseUrl(text);
    if (!url) {
        return 0;
    }
    check(!url->scheme.empty(), "an absolute URL without a scheme");
    checkRoundTrip(*url);
    checkLibcurlAgrees(*url);
    const Result<Url> reference = parseUrlReference(referenceText);
    if (!reference || !url->hasAuthority || url->host.empty()) {
        return 0;
    }
    checkRoundTrip(*reference);
    const Url target = resolveUrlReference(*url, *reference);
    checkRoundTrip(target);
    checkLibcurlAgrees(target);
    return 0;
}

#include "client/redirects.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "client/masking.h"
#include "common/format.h"
#include "text/url.h"

namespace {

// The host of url in lower case, or "" when it has none.
std::string urlHost(const std::string& url) {
    Result<Url> parsed = parseUrl(url);
    std::string text = parsed ? parsed->host : std::string();
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
    return sub == parent || (sub.size() > parent.size() && sub.ends_with(parent) &&
                             sub[sub.size() - parent.size() - 1] == '.');
}

bool hasScheme(const std::string& url, std::string_view scheme) {
    Result<Url> parsed = parseUrl(url);
    return parsed && equalsIgnoringCase(parsed->scheme, scheme);
}

// location with each blank and each byte above 0x7F percent-encoded, as
// common clients read a Location that a front end wrote without encoding
// them; every other byte, "%" included, stays as it is.
std::string encodedLocation(std::string_view location) {
    std::string encoded;
    for (const char c : location) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ' || byte > 0x7F) {
            encoded += fmt::format("%{:02X}", byte);
        } else {
            encoded += c;
        }
    }
    return encoded;
}

}  // namespace

Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
    Result<Url> baseUrl = parseUrl(base);
    Result<Url> reference = parseUrlReference(encodedLocation(location));
    if (!baseUrl || !reference) {
        return std::unexpected(
            Error(fmt::format("the redirect target {} cannot be used: {}",
                              quote(maskKnownCredentials(displayUrl(location))),
                              (baseUrl ? reference : baseUrl).error().message())));
    }
    return urlText(resolveUrlReference(*baseUrl, *reference));
}

Result<std::optional<HttpRequest>> redirectedRequest(const HttpRequest& prev,
                                                     const HttpResponse& resp) {
    const int status = resp.status;
    const bool keepsBody = status == 307 || status == 308;
    const bool dropsBody = status == 301 || status == 302 || status == 303;
    const std::string location = resp.header("Location");
    if ((!keepsBody && !dropsBody) || location.empty()) {
        return std::optional<HttpRequest>{};
    }
    TRY_ASSIGN(std::string target, resolveLocation(prev.url, location));
    // Nothing that went over TLS, credentials and body above all, is sent in
    // clear text.
    if (hasScheme(prev.url, "https") && hasScheme(target, "http")) {
        return std::unexpected(
            errorf("the redirect to {} is not followed: it leaves https for plain http",
                   quote(maskKnownCredentials(displayUrl(target)))));
    }
    HttpRequest next = prev;
    next.url = std::move(target);
    if (dropsBody) {
        next.body.reset();
        if ((status == 303 && prev.method != "HEAD") || prev.method == "POST") {
            next.method = "GET";
        }
    }
    if (!isDomainOrSubdomain(urlHost(next.url), urlHost(prev.url))) {
        std::erase_if(next.headers,
                      [](const auto& field) { return field.first == "Authorization"; });
    }
    return std::optional<HttpRequest>(std::move(next));
}

#include "client/curl-client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "client/http-chars.h"
#include "client/masking.h"
#include "common/c-handle.h"
#include "common/format.h"
#include "text/url.h"

namespace {

using Clock = std::chrono::steady_clock;

using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
using CurlMulti = CHandle<CURLM, curl_multi_cleanup>;
using CurlSlist = CHandle<curl_slist, curl_slist_free_all>;
using CurlUrl = CHandle<CURLU, curl_url_cleanup>;
using CurlString = CHandle<char, curl_free>;
using X509Store = CHandle<X509_STORE, X509_STORE_free>;

// "Failed to connect" -> "failed to connect"; "SSL ..." and "OpenSSL/3 ..." stay.
std::string lowerFirst(std::string text) {
    const std::string_view firstWord = std::string_view(text).substr(0, text.find_first_of(" :"));
    const bool plainWord =
        firstWord.size() > 1 && std::ranges::all_of(firstWord.substr(1), [](char c) {
            return std::islower(static_cast<unsigned char>(c)) != 0;
        });
    if (plainWord) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// The HTTP library's own name and version: the program sets no User-Agent of
// its own, and libcurl would otherwise send none.
const std::string& httpClientUserAgent() {
    static const std::string agent =
        std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    return agent;
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libcurl's initialisation would create the key-log file named there, as
        // root, wherever it points; the tool takes nothing from the environment.
        unsetenv("SSLKEYLOGFILE");
        // Nor does it load an OpenSSL configuration file (OPENSSL_CONF, or the
        // system's): OpenSSL reads its configuration at most once, at its first
        // initialisation, so initialising it here without one, before libcurl
        // asks for it, keeps any file from changing TLS. The floor that the
        // system's file would give is set on every connection (setTlsFloor).
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// Whether status is one HTTP defines a meaning for (RFC 9110: 100 to 599).
bool isHttpStatus(int status) {
    return status >= 100 && status <= 599;
}

Error transportError(std::string cause, bool timedOut) {
    if (timedOut) {
        return Error::wrap(errTimeLimit(), std::move(cause));
    }
    return Error(std::move(cause));
}

// Whether libcurl's parse of handle found host and port (absent: none written).
bool curlReadsHostAndPort(CURLU* handle, const std::string& host, std::optional<int> port) {
    char* curlHost = nullptr;
    char* curlPort = nullptr;
    curl_url_get(handle, CURLUPART_HOST, &curlHost, 0);
    const CURLUcode portRc = curl_url_get(handle, CURLUPART_PORT, &curlPort, 0);
    const CurlString hostOwner(curlHost);
    const CurlString portOwner(curlPort);
    const std::string expectedPort = port ? std::to_string(*port) : std::string();
    return curlHost != nullptr && sameHost(host, curlHost) &&
           (portRc == CURLUE_OK ? expectedPort == curlPort : expectedPort.empty());
}

// The URL of an exchange for libcurl: rebuilt from its parts, so that libcurl
// reads no host or port other than the parse found; only http and https with a
// host are accepted.
Result<CurlUrl> parseTargetUrl(const std::string& text) {
    Result<Url> url = parseUrl(text);
    if (!url) {
        return std::unexpected(
            Error(fmt::format("the URL cannot be used: {}", url.error().message())));
    }
    if (!equalsIgnoringCase(url->scheme, "http") && !equalsIgnoringCase(url->scheme, "https")) {
        return std::unexpected(Error(fmt::format("the URL scheme {} is not http or https",
                                                 quote(maskKnownCredentials(url->scheme)))));
    }
    if (!url->hasAuthority || url->host.empty()) {
        return std::unexpected(Error("the URL has no host"));
    }
    CurlUrl handle(curl_url());
    const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, urlText(*url).c_str(),
                                      CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) {
        return std::unexpected(
            Error(fmt::format("the URL cannot be used: {}", lowerFirst(curl_url_strerror(rc)))));
    }
    if (!curlReadsHostAndPort(handle.get(), url->host, url->port)) {
        return std::unexpected(
            Error("the URL cannot be used: the HTTP library reads another host or port from it"));
    }
    return handle;
}

// libcurl builds a request head in a buffer of at most 1 MiB and reports a
// larger one as "out of memory".
constexpr std::size_t kMaxRequestHead = std::size_t{1024} * 1024;
// What libcurl adds to the fields of a request: Host, User-Agent,
// Content-Length, line ends; generously counted.
constexpr std::size_t kHeadOverhead = 512;

// Error: the request head would not fit libcurl's buffer; the message names the
// largest part of it, the URL or a header field.
Result<void> checkHeadSize(const HttpRequest& req) {
    std::size_t size = kHeadOverhead + req.method.size() + 2 * req.url.size();
    std::string largest = "the URL";
    std::size_t largestSize = req.url.size();
    for (const auto& [name, value] : req.headers) {
        size += name.size() + value.size() + 4;
        if (value.size() > largestSize) {
            largest = fmt::format("header field {}", quote(name));
            largestSize = value.size();
        }
    }
    if (size <= kMaxRequestHead) {
        return {};
    }
    return std::unexpected(
        errorf("{} is too large to send ({} bytes): a request head can hold at most {} bytes",
               largest, largestSize, kMaxRequestHead));
}

// The fields of req, plus the removal of the ones libcurl would add by
// itself (Accept, Expect, a default Content-Type). Blanks and tabs around a
// value are dropped; a value with any other control character is refused.
Result<CurlSlist> headerList(const HttpRequest& req) {
    CurlSlist list;
    const auto append = [&](const std::string& line) {
        list.reset(curl_slist_append(list.release(), line.c_str()));
    };
    for (const auto& [name, rawValue] : req.headers) {
        const std::string_view value = trimBlanks(rawValue);
        if (valueHasForbiddenCharacter(value) || hasControlCharacter(name) || name.empty()) {
            return std::unexpected(Error(fmt::format(
                "header field {} holds a character not allowed in a header", quote(name))));
        }
        append(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
    }
    append("Accept:");
    append("Expect:");
    if (req.header("Content-Type") == nullptr) {
        append("Content-Type:");
    }
    if (!list) {
        return std::unexpected(Error("cannot set up the header fields"));
    }
    return list;
}

void setMethodAndBody(CURL* h, const HttpRequest& req, const std::string& body) {
    if (req.method == "GET" && !req.body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (req.method == "HEAD" && !req.body) {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        return;
    }
    // Always an exact Content-Length, never a chunked body.
    // Never a null pointer: libcurl would read the body from standard input.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (req.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
}

// The trusted authorities, parsed once per bundle and shared by every call.
class TrustStoreCache {
  public:
    // The store for caBundle ("" for the bundle libcurl was built with), or
    // nullptr when libcurl does not use OpenSSL.
    X509_STORE* storeFor(const std::string& caBundle) {
        std::lock_guard lock(mutex_);
        if (store_ && caBundle == bundle_) {
            return store_.get();
        }
        store_ = caBundle.empty() ? loadSystemStore() : loadStore(caBundle.c_str(), nullptr);
        bundle_ = caBundle;
        return store_.get();
    }

    static bool usable() {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info->ssl_version != nullptr &&
               std::string_view(info->ssl_version).starts_with("OpenSSL");
    }

  private:
    static X509Store loadSystemStore() {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (info->cainfo == nullptr && info->capath == nullptr) {
            X509Store store(X509_STORE_new());
            X509_STORE_set_default_paths(store.get());
            return store;
        }
        return loadStore(info->cainfo, info->capath);
    }

    // A file or directory that cannot be read leaves the store without those
    // authorities; verification against them then fails.
    static X509Store loadStore(const char* file, const char* dir) {
        X509Store store(X509_STORE_new());
        if (file != nullptr) {
            X509_STORE_load_file(store.get(), file);
        }
        if (dir != nullptr) {
            X509_STORE_load_path(store.get(), dir);
        }
        return store;
    }

    std::mutex mutex_;
    X509Store store_;
    std::string bundle_;
};

TrustStoreCache& trustStoreCache() {
    static TrustStoreCache cache;
    return cache;
}

// The lowest TLS a connection accepts, whatever was configured before: TLS
// 1.2 and OpenSSL security level 2 (keys of at least 112 bits of strength,
// so no RSA key under 2048 bits and no SHA-1 signature), as Debian's own
// defaults. Error: OpenSSL refuses the protocol floor.
CURLcode setTlsFloor(SSL_CTX* ctx) {
    constexpr int kMinSecurityLevel = 2;
    if (SSL_CTX_get_min_proto_version(ctx) < TLS1_2_VERSION &&
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        return CURLE_SSL_CIPHER;
    }
    if (SSL_CTX_get_security_level(ctx) < kMinSecurityLevel) {
        SSL_CTX_set_security_level(ctx, kMinSecurityLevel);
    }
    return CURLE_OK;
}

// Called by libcurl for the SSL context of a connection being set up, after
// it has applied its own settings: installs the shared store (store) and sets
// the floor. Error: no store, or the floor cannot be set.
CURLcode installTrustStore(CURL*, void* sslContext, void* store) {
    if (store == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    X509_STORE_up_ref(static_cast<X509_STORE*>(store));
    SSL_CTX_set_cert_store(ctx, static_cast<X509_STORE*>(store));
    // TLS secrets are never written out, whatever the environment asks for.
    SSL_CTX_set_keylog_callback(ctx, nullptr);
    return setTlsFloor(ctx);
}

// TLS 1.2 or newer, verified against the authorities of caBundle ("" for
// the system's).
void setTls(CURL* h, const std::string& caBundle) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (!TrustStoreCache::usable()) {
        if (!caBundle.empty()) {
            curl_easy_setopt(h, CURLOPT_CAINFO, caBundle.c_str());
        }
        return;
    }
    // The bundle is parsed once per process; libcurl must not read it again.
    curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &installTrustStore);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trustStoreCache().storeFor(caBundle));
}

// Header and body of one response as libcurl delivers them; a body larger
// than kMaxBodyBytes stops the exchange.
struct ResponseCollector {
    HttpResponse response;  // the head
    std::string body;
    bool headComplete = false;
    bool bodyTooLarge = false;

    void addHeaderLine(std::string_view line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("HTTP/")) {
            startStatus(line);
        } else if (line.empty()) {
            headComplete = response.status >= 200;
        } else if ((line.front() == ' ' || line.front() == '\t') && !response.headers.empty()) {
            response.headers.back().second += " ";
            response.headers.back().second += trimBlanks(line);
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            response.headers.emplace_back(canonicalHeaderName(trimBlanks(line.substr(0, colon))),
                                          std::string(trimBlanks(line.substr(colon + 1))));
        }
    }

    void startStatus(std::string_view line) {
        response.headers.clear();
        const std::size_t blank = line.find(' ');
        const std::string_view rest =
            blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
        response.statusText =
            std::string(rest.substr(std::min(rest.find_first_not_of(' '), rest.size())));
        response.status = 0;
        for (char c : std::string_view(response.statusText).substr(0, 3)) {
            response.status =
                std::isdigit(static_cast<unsigned char>(c)) ? response.status * 10 + (c - '0') : 0;
        }
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        static_cast<ResponseCollector*>(self)->addHeaderLine(std::string_view(data, size * count));
        return size * count;
    }

    // Returning less than was delivered makes libcurl end the exchange.
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto* collector = static_cast<ResponseCollector*>(self);
        if (!appendBodyBytes(collector->body, {data, size * count})) {
            collector->bodyTooLarge = true;
            return 0;
        }
        return size * count;
    }
};

// One exchange under way. libcurl is driven step by step, so that the exchange
// can stop once the head of the response has arrived and read the body only
// if it is asked for; dropping it closes the connection.
class CurlExchange {
  public:
    std::array<char, CURL_ERROR_SIZE> errorText{};
    ResponseCollector collector;
    std::string requestBody;  // libcurl sends the body from here

    ~CurlExchange() {
        if (multi_ && easy_) {
            curl_multi_remove_handle(multi_.get(), easy_.get());
        }
        easy_.reset();
        multi_.reset();
    }

    // Takes over the set-up handle and what its options point to, and starts
    // the exchange. Error: libcurl cannot run it.
    Result<void> start(CurlEasy easy, CurlUrl url, CurlSlist headers) {
        easy_ = std::move(easy);
        url_ = std::move(url);
        headers_ = std::move(headers);
        multi_.reset(curl_multi_init());
        if (!multi_ || curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
            easy_.reset();
            return std::unexpected(Error("cannot set up an HTTP exchange"));
        }
        return {};
    }

    // Runs the exchange until the head of the final response has arrived, or
    // to its end when untilHead is false; returns libcurl's result once the
    // exchange has ended.
    std::optional<CURLcode> run(bool untilHead) {
        while (!result_) {
            int running = 0;
            if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
                result_ = CURLE_RECV_ERROR;
                break;
            }
            int queued = 0;
            while (const CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    result_ = msg->data.result;
                }
            }
            if (!result_ && running == 0) {
                result_ = CURLE_RECV_ERROR;
            }
            if (result_ || (untilHead && collector.headComplete)) {
                break;
            }
            // libcurl shortens the wait to its own timers, the time limit among them.
            curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
        }
        return result_;
    }

    // Whether any of the request went out, so that the service may have acted on it.
    bool requestWasSent() const {
        long sent = 0;
        return easy_ && curl_easy_getinfo(easy_.get(), CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK &&
               sent > 0;
    }

    // The cause of a failed exchange, as libcurl tells it.
    std::string cause() const {
        return lowerFirst(errorText[0] != '\0' ? errorText.data() : curl_easy_strerror(*result_));
    }

  private:
    CurlMulti multi_;
    CurlEasy easy_;
    CurlUrl url_;
    CurlSlist headers_;
    std::optional<CURLcode> result_;
};

// The body of a response whose head has arrived, read from its exchange.
class CurlPendingBody : public PendingBody {
  public:
    explicit CurlPendingBody(std::unique_ptr<CurlExchange> exchange)
        : exchange_(std::move(exchange)) {}

    Result<void> readRest(std::string& into) override {
        if (!exchange_) {
            return {};
        }
        const CURLcode rc = exchange_->run(false).value_or(CURLE_RECV_ERROR);
        std::string& body = exchange_->collector.body;
        if (into.empty()) {
            into.swap(body);
        } else {
            into += body;
        }
        std::optional<Error> failure;
        if (exchange_->collector.bodyTooLarge) {
            failure = errBodyTooLarge();
        } else if (rc != CURLE_OK) {
            failure = transportError(
                fmt::format("reading the body: {}", maskKnownCredentials(exchange_->cause())),
                rc == CURLE_OPERATION_TIMEDOUT);
        }
        exchange_.reset();
        if (failure) {
            return std::unexpected(std::move(*failure));
        }
        return {};
    }

  private:
    std::unique_ptr<CurlExchange> exchange_;
};

}  // namespace

void CurlTransport::replyLost() const {
    countLostReply();
    if (onReplyLost_) {
        onReplyLost_();
    }
}

Result<HttpResponse> CurlTransport::RoundTrip(const HttpRequest& req) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - Clock::now());
    if (remaining.count() <= 0) {
        return std::unexpected(
            transportError("the time limit passed before the attempt started", true));
    }
    TRY_ASSIGN(CurlUrl url, parseTargetUrl(req.url));
    TRY(checkHeadSize(req));
    TRY_ASSIGN(CurlSlist headers, headerList(req));

    initCurlOnce();
    CurlEasy easy(curl_easy_init());
    if (!easy) {
        return std::unexpected(Error("cannot set up an HTTP exchange"));
    }
    auto exchange = std::make_unique<CurlExchange>();
    ResponseCollector& collector = exchange->collector;
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, exchange->errorText.data());
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, httpClientUserAgent().c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ResponseCollector::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ResponseCollector::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);
    exchange->requestBody = req.body.value_or("");
    setMethodAndBody(h, req, exchange->requestBody);
    setTls(h, caBundle_);

    TRY(exchange->start(std::move(easy), std::move(url), std::move(headers)));
    const std::optional<CURLcode> rc = exchange->run(true);
    if ((collector.headComplete || rc == CURLE_OK) && !isHttpStatus(collector.response.status)) {
        // Not an HTTP reply: unreadable, like a reply cut short; the service
        // may have acted on the request.
        replyLost();
        return std::unexpected(errorf("the reply's status {} is not an HTTP status (100 to 599)",
                                      quote(maskKnownCredentials(collector.response.statusText))));
    }
    if (collector.headComplete || rc == CURLE_OK) {
        HttpResponse response = std::move(collector.response);
        response.pending = std::make_unique<CurlPendingBody>(std::move(exchange));
        return response;
    }
    // The service may have acted on a request that went out: its reply is lost.
    if (exchange->requestWasSent()) {
        replyLost();
    }
    return std::unexpected(
        transportError(maskKnownCredentials(exchange->cause()), rc == CURLE_OPERATION_TIMEDOUT));
}

/*
 * Sends one call through nested layers and turns the answer into a body text. HttpClient::Do fixes
 * the deadline and follows redirects; below it retryTransport repeats failed exchanges, and
 * CurlTransport below that does the exchange itself. Since the retry rule sits inside the redirect
 * loop, each redirected request gets its own set of attempts. An answer comes back with its body
 * possibly still on the connection, so readHttpResponse has to follow Do to fetch and decompress
 * it.
 */
#include "client/http-transport.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "client/curl-client.h"
#include "client/masking.h"
#include "client/redirects.h"
#include "common/format.h"
#include "diag/diag.h"

namespace {

using Clock = std::chrono::steady_clock;

// The path of a request URL, for naming the call to an observer:
// "https://h/api/x?y" -> "/api/x".
std::string_view callPath(std::string_view url) {
    const std::size_t scheme = url.find("://");
    // The search starts after "://" so that the slashes of the scheme are not taken for the path.
    // With no scheme it starts at 0: "h/api" gives "/api".
    const std::size_t slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (slash == std::string_view::npos) {
        return "/";
    }
    const std::string_view path = url.substr(slash);
    return path.substr(0, path.find_first_of("?#"));
}

constexpr int kMaxRedirects = 10;

std::string limitText(std::chrono::milliseconds limit) {
    // Whole seconds read as seconds, so 60000 ms gives "60 s"; 1500 ms stays "1500 ms" rather than
    // being rounded.
    if (limit.count() % 1000 == 0) {
        return fmt::format("{} s", limit.count() / 1000);
    }
    return fmt::format("{} ms", limit.count());
}

// "POST" -> "Post".
std::string methodWord(std::string_view method) {
    std::string word(method);
    for (std::size_t i = 1; i < word.size(); ++i) {
        word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
    }
    return word;
}

bool isRetryableStatus(int status) {
    return status == 500 || status == 503;
}

// A call under way for as long as it lives, as observer hears it.
class CallUnderWay {
  public:
    // The destructor sends the matching callEnded, so whichever return leaves Do, the observer
    // hears the end. Copying is disabled because a copy would report a second end.
    CallUnderWay(CallObserver* observer, std::chrono::milliseconds limit) : observer_(observer) {
        if (observer_ != nullptr) {
            observer_->callStarted(limit);
        }
    }
    ~CallUnderWay() {
        if (observer_ != nullptr) {
            observer_->callEnded();
        }
    }
    CallUnderWay(const CallUnderWay&) = delete;
    CallUnderWay& operator=(const CallUnderWay&) = delete;

  private:
    CallObserver* observer_;
};

}  // namespace

void httpSetAuth(HttpRequest& req, const Endpoint& endpoint) {
    switch (endpoint.AuthType) {
        case AuthPassword:
        case AuthClientSecret:
            req.setHeader("Authorization",
                          "Basic " + base64(endpoint.Login + ":" + endpoint.Password));
            break;
        case AuthToken:
            req.setHeader("Authorization", endpoint.Token);
            break;
        default:
            break;
    }
}

Result<HttpResponse> retryTransport::RoundTrip(const HttpRequest& req) {
    constexpr int kAttempts = 4;  // the counter's values 1, 2, 4 and 8
    std::optional<Result<HttpResponse>> last;
    // The counter is also the wait in seconds. It leaves the loop at 16, after the fourth attempt,
    // so a call that fails throughout has waited 1 + 2 + 4 + 8 = 15 s.
    for (int counter = 1, attempt = 1; counter < 10; counter *= 2, ++attempt) {
        Result<HttpResponse> outcome = orig->RoundTrip(req);
        // A transport error's text has its outside pieces masked where it is made.
        const std::string cause =
            outcome ? fmt::format("status {}", outcome->status) : outcome.error().message();
        if (!outcome) {
            traceProgressf("HTTP request error: {} ", outcome.error());
        } else if (!isRetryableStatus(outcome->status)) {
            return outcome;
        } else {
            traceProgressf("HTTP error returned: {} status {}",
                           maskKnownCredentials(displayUrl(req.url)), outcome->status);
        }
        // outcome is moved from here; the report below uses cause, which was put into text
        // beforehand.
        last = std::move(outcome);
        if (counter * 2 < 10) {
            // Only the last attempt's outcome is returned: a discarded answer
            // closes its connection now, its body unread.
            last.reset();
        }
        traceProgressf("Retrying in {} ", counter);
        if (observer != nullptr) {
            observer->attemptFailed(fmt::format("{} {}", req.method, callPath(req.url)), attempt,
                                    kAttempts, cause, std::chrono::seconds(counter));
        }
        sleep(std::chrono::seconds(counter));
        if (observer != nullptr) {
            observer->retryWaitOver();
        }
    }
    // last holds a value here: the loop ends only after the pass with counter 8, where 8 * 2 is
    // not below 10 and the reset is skipped.
    return std::move(*last);
}

Result<HttpResponse> HttpClient::Do(HttpRequest req) {
    // Set once, before the first exchange, so that the attempts of the retry rule share one
    // deadline instead of each starting a new one.
    req.deadline = Clock::now() + timeLimit_;
    const CallUnderWay underWay(observer_, timeLimit_);
    // Copied because a redirect replaces req; an error after it still names the method the caller
    // asked for.
    const std::string method = req.method;
    // Wraps the cause, so a caller can still test for errTimeLimit, and takes the URL as an
    // argument because after a redirect the failing URL is not the first one.
    const auto clientError = [&](const std::string& url, const Error& cause) {
        const std::string remark =
            cause.is(errTimeLimit())
                ? fmt::format(" (time limit of {} exceeded)", limitText(timeLimit_))
                : "";
        return std::unexpected(Error::wrap(
            cause,
            fmt::format("{} {}: {}{}", methodWord(method),
                        quote(maskKnownCredentials(displayUrl(url))), cause.message(), remark)));
    };
    for (int redirects = 0;; ++redirects) {
        Result<HttpResponse> outcome = transport_->RoundTrip(req);
        if (!outcome) {
            return clientError(req.url, outcome.error());
        }
        Result<std::optional<HttpRequest>> next = redirectedRequest(req, *outcome);
        if (!next) {
            return clientError(req.url, next.error());
        }
        // An empty optional means that the answer is not a redirect to follow, so it is the result
        // of the call, whatever its status.
        if (!*next) {
            return outcome;
        }
        // Tested only once another redirect is due: ten are followed, an ordinary answer to the
        // tenth is still returned, and an eleventh redirect is an error.
        if (redirects == kMaxRedirects) {
            return clientError(req.url, errorf("stopped after {} redirects", kMaxRedirects));
        }
        req = std::move(**next);
    }
}

HttpClient newPerCallClient(const HttpSettings& http) {
    // Stays empty without an observer. Otherwise the callback holds the bare pointer, so the
    // observer must outlive the client.
    std::function<void()> onReplyLost;
    if (CallObserver* observer = http.observer; observer != nullptr) {
        onReplyLost = [observer] { observer->replyLost(); };
    }
    return HttpClient(
        std::make_unique<retryTransport>(
            std::make_unique<CurlTransport>(http.trustedAuthoritiesFile, std::move(onReplyLost)),
            http.sleep, http.observer),
        http.timeLimit, http.observer);
}

namespace {

// A zlib stream, ended with its owner once opened.
struct InflateStream {
    z_stream stream{};
    // Set only after inflateInit2 succeeds, because inflateEnd may be called only on a stream that
    // was initialised.
    bool open = false;
    ~InflateStream() {
        if (open) {
            inflateEnd(&stream);
        }
    }
};

Result<std::string> gunzip(std::string_view compressed) {
    if (compressed.empty()) {
        return std::unexpected(Error("gzip: the body is empty, it has no gzip header"));
    }
    InflateStream z;
    // Adding 16 to the window bits makes zlib accept the gzip format only, not a zlib or raw
    // deflate stream.
    if (inflateInit2(&z.stream, 16 + MAX_WBITS) != Z_OK) {
        return std::unexpected(Error("gzip: cannot start the decompressor"));
    }
    z.open = true;
    // zlib declares its input pointer without const; inflate only reads through it, so the cast
    // changes nothing in compressed.
    z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    std::array<char, 16384> chunk{};
    for (;;) {
        z.stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.stream.avail_out = static_cast<uInt>(chunk.size());
        const int rc = inflate(&z.stream, Z_NO_FLUSH);
        // The output is taken before rc is looked at, since the call that reports Z_STREAM_END can
        // also deliver the last bytes. With 100 bytes of the chunk left free, 16284 are appended.
        // Checking the limit on each chunk stops a small input that expands enormously after at
        // most one chunk too many.
        if (!appendBodyBytes(out, {chunk.data(), chunk.size() - z.stream.avail_out})) {
            return std::unexpected(Error::wrap(
                errBodyTooLarge(), "gzip: the decompressed body is " + bodyLimitText()));
        }
        switch (rc) {
            case Z_OK:
                continue;
            case Z_STREAM_END:
                // Members may follow one another; anything else after one is corrupt.
                if (z.stream.avail_in == 0) {
                    return out;
                }
                // The reset keeps next_in and avail_in, so decoding goes on at the byte after the
                // finished member, and out collects the members joined together.
                inflateReset(&z.stream);
                continue;
            // inflate could make no progress although it had an empty output chunk, so what it
            // lacks is input: the stream was cut short.
            case Z_BUF_ERROR:
                return std::unexpected(Error("gzip: the compressed data ends unexpectedly"));
            default:
                return std::unexpected(Error(fmt::format(
                    "gzip: corrupt data: {}", z.stream.msg != nullptr ? z.stream.msg : "unknown")));
        }
    }
}

}  // namespace

Result<std::string> readHttpResponse(const HttpResponse& resp) {
    // A 204 answer has no body by definition, so nothing is read from the connection.
    if (resp.status == 204) {
        return std::string();
    }
    // Copied because resp is const. The rest of the body can be read from pending just once, so
    // call this once per response.
    std::string raw = resp.rawBody;
    // A read that failed (the time limit, a reset) is the cause to report,
    // not what the decompressor makes of the part that arrived.
    TRY(resp.pending ? resp.pending->readRest(raw) : Result<void>());
    // Covers bytes that reached raw without appendBodyBytes, and keeps the size within the uInt
    // that gunzip casts it to.
    if (raw.size() > kMaxBodyBytes) {
        return std::unexpected(errBodyTooLarge());
    }
    if (resp.header("Content-Encoding") == "gzip") {
        return gunzip(raw);
    }
    return raw;
}

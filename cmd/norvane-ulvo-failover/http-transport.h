// The HTTP transport of the Storage Manager client: the target and credentials
// of one call, a fresh client per call with a 60-second limit, the retry rule
// for transport errors and 500/503 answers, and reading a (gzip) body.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/sleep.h"

// Which credentials a call carries.
using Auth = std::int64_t;
inline constexpr Auth AuthPassword = 0;      // Basic from Login and Password
inline constexpr Auth AuthClientSecret = 1;  // Basic from Login and Password
inline constexpr Auth AuthToken = 2;         // Authorization set to Token unchanged

// The URL and credentials of one call.
struct Endpoint {
    std::string Url;
    std::string Token;
    Auth AuthType = AuthPassword;
    std::string Login;
    std::string Password;
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string url;
    HeaderFields headers;  // canonical names, one value each, in the order set
    std::optional<std::string> body;
    // The end of the whole call; set by the client.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    // Sets name (written in canonical capitalisation) to value, replacing an
    // earlier value.
    void setHeader(std::string_view name, std::string_view value);
    // The value of name, or nullptr.
    const std::string* header(std::string_view name) const;
};

// The part of a response body that is still on its connection.
class PendingBody {
  public:
    virtual ~PendingBody() = default;
    // Reads the rest of the body once, to its end, appending it to into. Error:
    // the connection failed or the call's time limit passed (wraps
    // errTimeLimit); into then holds what arrived before.
    virtual Result<void> readRest(std::string& into) = 0;
};

struct HttpResponse {
    int status = 0;
    std::string statusText;  // code and reason phrase as received: "401 Unauthorized"
    HeaderFields headers;
    // The body: the bytes in hand, then those still on the connection, which
    // are read only when readHttpResponse asks for them. A response dropped
    // unread closes its connection without waiting for the rest.
    std::string rawBody;
    std::unique_ptr<PendingBody> pending;

    // The first value of name (any letter case), or "".
    std::string header(std::string_view name) const;
};

// The settings of a call: how the retry rule waits, the time limit of the
// whole call and the authorities it trusts. The defaults are the tool's; tests
// pass their own.
struct HttpSettings {
    SleepFn sleep = realSleep;  // the waits of the retry rule
    std::chrono::milliseconds timeLimit{std::chrono::seconds(60)};
    // A PEM file of the authorities trusted instead of the system's; empty:
    // the system's.
    std::string trustedAuthoritiesFile;
};

// Requests that went out and whose reply could not be read, over the whole
// process: the service may have acted on them. The client counts them; a
// caller compares the count before and after a call.
void countLostReply();
std::uint64_t lostReplies();

// The error that a call's time limit wraps; test with Error::is.
const Error& errTimeLimit();

// The most a reply's body may hold, as it arrives and once decompressed. The
// service's replies are small JSON documents; a body beyond this is refused
// rather than held, so that a broken or hostile service cannot make the tool
// take memory the reverse proxy beside it needs. Reading one holds at most
// about twice this much.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} * 1024 * 1024;

// The read error of a body larger than kMaxBodyBytes; it names the limit.
// Test with Error::is.
const Error& errBodyTooLarge();

// Appends data to body unless that would take it past kMaxBodyBytes (then
// returns false and appends nothing). The body grows in doubling steps capped
// at the limit, so that a body read up to the limit is never held twice over
// while it grows.
bool appendBodyBytes(std::string& body, std::string_view data);

// Adds the Authorization field of endpoint's AuthType to req: Basic for
// AuthPassword and AuthClientSecret, Token for AuthToken, nothing otherwise.
void httpSetAuth(HttpRequest& req, const Endpoint& endpoint);

// Carries out one exchange: one request, one response.
class HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    // Returns the response as soon as its head has arrived, its body still to
    // be read, or the error of an exchange that got no response
    // (resolution, connection, TLS, write or read failure, the time limit, a
    // header value with a control character, a URL that is not http/https).
    virtual Result<HttpResponse> RoundTrip(const HttpRequest& req) = 0;
};

// Repeats an exchange that failed or was answered 500 or 503: at most four
// attempts, with waits of 1, 2, 4 and 8 s after each failed one. An answer
// that is retried is dropped unread and its connection closed before the wait.
// The waits go through sleep.
struct retryTransport : HttpTransport {
    retryTransport(std::unique_ptr<HttpTransport> origTransport, SleepFn sleepFn)
        : orig(std::move(origTransport)), sleep(std::move(sleepFn)) {}
    // Returns the first other response, else the outcome of the last attempt.
    Result<HttpResponse> RoundTrip(const HttpRequest& req) override;

    std::unique_ptr<HttpTransport> orig;
    SleepFn sleep;
};

// A client for one call: its own connection, no proxy, HTTP/1.1, verified TLS,
// redirects followed, the retry rule, and the time limit over everything.
class HttpClient {
  public:
    HttpClient(std::unique_ptr<HttpTransport> transport, std::chrono::milliseconds timeLimit)
        : transport_(std::move(transport)), timeLimit_(timeLimit) {}

    // Sends req and follows redirects. The error reads
    // `Post "URL": cause`, with a remark in parentheses when the limit passed.
    Result<HttpResponse> Do(HttpRequest req);

  private:
    std::unique_ptr<HttpTransport> transport_;
    std::chrono::milliseconds timeLimit_;
};

// The client each request helper builds right before it sends, with the time
// limit, waits and trusted authorities of http.
HttpClient newPerCallClient(const HttpSettings& http);

// The whole body of resp, read to its end and decompressed when its
// Content-Encoding is exactly "gzip". Errors: the body's read error, or a gzip
// stream that cannot be read.
Result<std::string> readHttpResponse(const HttpResponse& resp);

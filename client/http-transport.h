// The HTTP transport of the Storage Manager client: the target and credentials
// of one call, a fresh client per call with a 60-second limit, the retry rule
// for transport errors and 500/503 answers, and reading a (gzip) body.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "client/http-message.h"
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

// Told how the calls to the service go, for an operator who watches the run.
// Every report does nothing unless overridden.
class CallObserver {
  public:
    virtual ~CallObserver() = default;
    // A call started, to end within limit at the latest.
    virtual void callStarted(std::chrono::milliseconds /*limit*/) {}
    // The call started last has ended, whatever its outcome.
    virtual void callEnded() {}
    // Attempt of attempts of call ("POST /path") failed with cause ("status
    // 503", or the transport error); the retry rule now waits `wait` before
    // the next attempt, or before it gives up after the last one.
    virtual void attemptFailed(std::string_view /*call*/, int /*attempt*/, int /*attempts*/,
                               std::string_view /*cause*/, std::chrono::seconds /*wait*/) {}
    // The wait after a failed attempt is over.
    virtual void retryWaitOver() {}
    // A request went out and its reply could not be read in full: the service
    // may have acted on it.
    virtual void replyLost() {}
};

// The settings of a call: how the retry rule waits, the time limit of the
// whole call, the authorities it trusts and who hears how it goes. The
// defaults are the tool's; tests pass their own.
struct HttpSettings {
    SleepFn sleep = realSleep;  // the waits of the retry rule
    std::chrono::milliseconds timeLimit{std::chrono::seconds(60)};
    // A PEM file of the authorities trusted instead of the system's; empty:
    // the system's.
    std::string trustedAuthoritiesFile;
    // Told how each call goes; none when null. Outlives the calls.
    CallObserver* observer = nullptr;
};

// Adds the Authorization field of endpoint's AuthType to req: Basic for
// AuthPassword and AuthClientSecret, Token for AuthToken, nothing otherwise.
void httpSetAuth(HttpRequest& req, const Endpoint& endpoint);

// Repeats an exchange that failed or was answered 500 or 503: at most four
// attempts, with waits of 1, 2, 4 and 8 s after each failed one. An answer
// that is retried is dropped unread and its connection closed before the wait.
// The waits go through sleep; observer (when not null) hears of each failed
// attempt and the end of its wait.
struct retryTransport : HttpTransport {
    retryTransport(std::unique_ptr<HttpTransport> origTransport, SleepFn sleepFn,
                   CallObserver* callObserver = nullptr)
        : orig(std::move(origTransport)), sleep(std::move(sleepFn)), observer(callObserver) {}
    // Returns the first other response, else the outcome of the last attempt.
    Result<HttpResponse> RoundTrip(const HttpRequest& req) override;

    std::unique_ptr<HttpTransport> orig;
    SleepFn sleep;
    CallObserver* observer;
};

// A client for one call: its own connection, no proxy, HTTP/1.1, verified TLS,
// redirects followed, the retry rule, and the time limit over everything.
// observer (when not null) hears when the call starts and ends.
class HttpClient {
  public:
    HttpClient(std::unique_ptr<HttpTransport> transport, std::chrono::milliseconds timeLimit,
               CallObserver* observer = nullptr)
        : transport_(std::move(transport)), timeLimit_(timeLimit), observer_(observer) {}

    // Sends req and follows redirects. The error reads
    // `Post "URL": cause`, with a remark in parentheses when the limit passed.
    Result<HttpResponse> Do(HttpRequest req);

  private:
    std::unique_ptr<HttpTransport> transport_;
    std::chrono::milliseconds timeLimit_;
    CallObserver* observer_;
};

// The client each request helper builds right before it sends, with the time
// limit, waits, trusted authorities and observer of http.
HttpClient newPerCallClient(const HttpSettings& http);

// The whole body of resp, read to its end and decompressed when its
// Content-Encoding is exactly "gzip". Errors: the body's read error, or a gzip
// stream that cannot be read.
Result<std::string> readHttpResponse(const HttpResponse& resp);

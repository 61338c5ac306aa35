// HTTP requests and responses as the client passes them around, the one
// exchange that turns a request into a response, and the limits and errors
// every layer of the client shares. Nothing here sends or reads anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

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

// What a body beyond kMaxBodyBytes is, naming the limit: "larger than 16 MiB
// (16777216 bytes), the most a reply may hold".
std::string bodyLimitText();

// The read error of a body larger than kMaxBodyBytes; it names the limit.
// Test with Error::is.
const Error& errBodyTooLarge();

// Appends data to body unless that would take it past kMaxBodyBytes (then
// returns false and appends nothing). The body grows in doubling steps capped
// at the limit, so that a body read up to the limit is never held twice over
// while it grows.
bool appendBodyBytes(std::string& body, std::string_view data);

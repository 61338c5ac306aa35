// The exchanges of the HTTP transport, carried out by libcurl.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "client/http-message.h"

// One exchange per call on a connection of its own: libcurl with HTTP/1.1,
// no proxy, TLS 1.2 or newer verified against the trusted authorities (those
// of caBundle, a PEM bundle, or the system's when it is empty). Redirects are
// not followed here. onReplyLost (when set) is told of each request that went
// out and whose reply could not be read, a reply that is not HTTP among them.
class CurlTransport : public HttpTransport {
  public:
    explicit CurlTransport(std::string caBundle, std::function<void()> onReplyLost = {})
        : caBundle_(std::move(caBundle)), onReplyLost_(std::move(onReplyLost)) {}

    // Errors: as HttpTransport's, and a request head too large for libcurl.
    Result<HttpResponse> RoundTrip(const HttpRequest& req) override;

  private:
    // Counts a lost reply (the service may have acted on the request) and
    // tells onReplyLost_, when set.
    void replyLost() const;

    std::string caBundle_;
    std::function<void()> onReplyLost_;
};

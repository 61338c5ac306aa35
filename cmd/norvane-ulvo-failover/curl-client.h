// The exchanges of the HTTP transport, carried out by libcurl.
#pragma once

#include <string>
#include <utility>

#include "cmd/norvane-ulvo-failover/http-transport.h"

// One exchange per call on a connection of its own: libcurl with HTTP/1.1,
// no proxy, TLS 1.2 or newer verified against the trusted authorities (those
// of caBundle, a PEM bundle, or the system's when it is empty). Redirects are
// not followed here.
class CurlTransport : public HttpTransport {
  public:
    explicit CurlTransport(std::string caBundle) : caBundle_(std::move(caBundle)) {}

    // Errors: as HttpTransport's, and a request head too large for libcurl.
    Result<HttpResponse> RoundTrip(const HttpRequest& req) override;

  private:
    std::string caBundle_;
};

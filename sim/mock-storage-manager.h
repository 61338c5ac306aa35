// A Storage Manager simulator for tests and the demo: answers the five API paths
// over HTTP or HTTPS on loopback, with scripted answers for fault scenarios, and
// records every request it receives.
//
// Built-in answers, unless a path's default is replaced or an answer is scripted:
//   GET  /api/2/users/me        Basic credentials (any, or the expected ones when
//                               configured) -> 200 {"tenant_id", "idp_id"}
//   POST /api/2/clients         the same credentials -> 201 {"client_id", "client_secret"}
//   POST /api/2/idp/token       Basic clientId:clientSecret and the form field
//                               grant_type=client_credentials -> 200 {"access_token",
//                               "token_type", "expires_in": 3600}
//   POST /api/infra_manager/v1/accounts:failover and .../accounts:fallback
//                               Authorization "<tokenType> <accessToken>" (scheme in
//                               any letter case) and a body {"account_ids": [names]}
//                               -> 200 {}
// Refused credentials give 401 with WWW-Authenticate and an error body
// {"error":{"domain":"auth","code":"unauthorized","reason":"Unauthorized",...}};
// a malformed body 400, a wrong method 405 and any other path 404, each with an
// error body of the same shape. Paths are compared byte for byte with the
// request target up to its "?": no percent-decoding, no slash folding.
//
// Connections are kept alive between requests as a real server would, so a
// client that reuses a connection shows up in connectionCount(). An answer with
// a reason phrase of its own, a status without a standard reason phrase, or its
// own Content-Length, Transfer-Encoding or Connection field is written to the
// connection as given, and the connection is closed after it.
//
// A dropped connection is closed (TCP FIN, and over TLS without close_notify)
// after the request has been read and without a single byte of response: a
// client sees the peer close the connection with no status line (libcurl
// 7.88: CURLE_GOT_NOTHING, "Empty reply from server", over HTTP and HTTPS).
//
// The process ignores SIGPIPE once a simulator has started: a client that hangs
// up while an answer is written must not end the process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer to one request.
struct ScriptedAnswer {
    int status = 200;
    std::string reason;  // reason phrase; empty: the standard one
    HeaderList headers;  // extra header fields
    std::string body;
    bool gzip = false;            // send the body gzip-compressed with Content-Encoding: gzip
    int delayMs = 0;              // wait this long before answering
    bool dropConnection = false;  // close the connection instead of answering
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as received
    // Every header field received, names in their letter case as sent. They come
    // in name order (case-insensitive), not in arrival order, and each value has
    // its leading and trailing blanks removed, as HTTP defines the field value.
    HeaderList headers;
    // The body as received. A request with Content-Encoding gzip or deflate is
    // recorded decoded (the HTTP library decodes it before anyone sees it); its
    // Content-Encoding field is recorded all the same.
    std::string body;

    // The value of the first header field named name (any letter case), or "".
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

struct SimulatorConfig {
    bool tls = false;
    std::string bindAddress = "127.0.0.1";  // "::1" for IPv6 loopback
    std::string certFile;                   // PEM, with tls
    std::string keyFile;                    // PEM, with tls
    std::string tenantId = "tenant-0001";
    std::string clientId = "client-0001";
    std::string clientSecret = "client-secret-0001";
    std::string accessToken = "access-token-0001";
    std::string tokenType = "bearer";
    // When set, the user's calls must carry exactly this user name or password;
    // when not set, any Basic credentials are accepted.
    std::optional<std::string> expectedUser;
    std::optional<std::string> expectedPassword;
};

// Called once for every request, in order of arrival, before it is answered.
using RequestObserver = std::function<void(const RecordedRequest&)>;

// Called for every batch of accounts:failover (failover true) or
// accounts:fallback that is answered with a 2xx status, with its account names,
// just before the answer is sent.
using BatchObserver = std::function<void(bool failover, const std::vector<std::string>& accounts)>;

class MockStorageManager {
  public:
    explicit MockStorageManager(SimulatorConfig config = {});
    ~MockStorageManager();
    MockStorageManager(const MockStorageManager&) = delete;
    MockStorageManager& operator=(const MockStorageManager&) = delete;

    // Binds the configured address (port 0: an ephemeral port) and serves in a background
    // thread. Returns false when it cannot bind or load the certificate.
    bool start(int port = 0);
    void stop();
    int port() const;
    // "http://127.0.0.1:PORT" or "https://localhost:PORT".
    std::string baseUrl() const;

    // Answers for requests to path (the path without query): each is used once,
    // in order; after the last, the path's default answer applies again.
    // They are added after the answers still pending for path. Scripted answers
    // and replaced defaults are sent as they are, without checking credentials.
    void script(const std::string& path, std::vector<ScriptedAnswer> answers);
    // Replaces the default answer of path (any path, also ones outside the API).
    void setDefault(const std::string& path, ScriptedAnswer answer);

    // Every request received so far, in order of arrival.
    std::vector<RecordedRequest> requests() const;
    // The requests whose path (without query) is path.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    void clearRequests();

    // TCP connections accepted so far: with one connection per call, this equals
    // the number of calls.
    int connectionCount() const;
    // TLS handshakes completed so far (0 without TLS).
    int tlsHandshakeCount() const;
    // Replaces the observer of requests (empty: none). Observers are called one
    // at a time.
    void onRequest(RequestObserver observer);
    // Replaces the observer of accepted batches (empty: none).
    void onBatchAccepted(BatchObserver observer);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim

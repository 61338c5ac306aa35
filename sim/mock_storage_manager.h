// A Storage Manager simulator for tests and the demo: answers the five API paths
// over HTTP or HTTPS on loopback, with scripted answers for fault scenarios, and
// records every request it receives.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer to one request.
struct ScriptedAnswer {
    int status = 200;
    std::string reason;      // reason phrase; empty: the standard one
    HeaderList headers;      // extra header fields
    std::string body;
    bool gzip = false;       // send the body gzip-compressed with Content-Encoding: gzip
    int delayMs = 0;         // wait this long before answering
    bool dropConnection = false;  // close the connection instead of answering
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as received
    HeaderList headers;  // every header field received
    std::string body;

    // The value of the first header field named name (any letter case), or "".
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

struct SimulatorConfig {
    bool tls = false;
    std::string certFile;  // PEM, with tls
    std::string keyFile;   // PEM, with tls
    std::string tenantId = "tenant-0001";
    std::string clientId = "client-0001";
    std::string clientSecret = "client-secret-0001";
    std::string accessToken = "access-token-0001";
    std::string tokenType = "bearer";
};

class MockStorageManager {
public:
    explicit MockStorageManager(SimulatorConfig config = {});
    ~MockStorageManager();
    MockStorageManager(const MockStorageManager&) = delete;
    MockStorageManager& operator=(const MockStorageManager&) = delete;

    // Binds 127.0.0.1 (port 0: an ephemeral port) and serves in a background
    // thread. Returns false when it cannot bind or load the certificate.
    bool start(int port = 0);
    void stop();
    int port() const;
    // "http://127.0.0.1:PORT" or "https://localhost:PORT".
    std::string baseUrl() const;

    // Answers for requests to path (the path without query): each is used once,
    // in order; after the last, the path's default answer applies again.
    void script(const std::string& path, std::vector<ScriptedAnswer> answers);
    // Replaces the default answer of path (any path, also ones outside the API).
    void setDefault(const std::string& path, ScriptedAnswer answer);

    // Every request received so far, in order of arrival.
    std::vector<RecordedRequest> requests() const;
    // The requests whose path (without query) is path.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    void clearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim

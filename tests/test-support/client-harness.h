// Helpers for the Storage Manager client tests: recorded waits and a shorter
// time limit instead of real ones, trace capture, code that ends the process
// run in a child, and a raw one-connection HTTP server for wire-level checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/http-transport.h"
#include "sim/mock-storage-manager.h"

// The client's settings for one test: http() records its waits instead of
// sleeping; -V is off unless trace(true); no credential is known to the
// masking. -V and the known credentials are restored at the end.
class ClientTestSettings {
  public:
    ClientTestSettings();
    ~ClientTestSettings();
    ClientTestSettings(const ClientTestSettings&) = delete;
    ClientTestSettings& operator=(const ClientTestSettings&) = delete;

    // The settings to pass to the client; a test may change its time limit
    // and trusted authorities, or put its own sleep in.
    HttpSettings& http() { return http_; }
    // The waits that the sleep of http() was asked for so far, in seconds.
    std::vector<long> waitsInSeconds() const;
    void trace(bool on);

  private:
    HttpSettings http_;
    bool savedTrace_;
    std::shared_ptr<std::vector<std::chrono::milliseconds>> waits_;
};

struct ChildOutcome {
    int status = -1;  // exit status; 0 when the call returned; 128 + signal
    std::string err;
    std::string out;
};

// A client call that may end the process, made in a child process.
struct ChildCall {
    std::string function;  // "performOperation", "getUserTokenCloud" or "httpPostForm"
    std::string uri;
    std::string user;
    std::string password;
    std::vector<std::string> accounts;
    bool failover = true;
    std::int64_t batchSize = 100;
    Endpoint endpoint;  // httpPostForm, with the form grant_type=client_credentials
};

// Makes call in a new run of this test program, with -V as it is set here, the
// time limit and trusted authorities of http, and waits not slept. The program
// is started afresh rather than forked, so the simulator threads of this
// process cannot leave a lock held in the child; they keep serving its
// requests.
ChildOutcome runInChild(const ChildCall& call, const HttpSettings& http);

// The lines of text without their line ends.
std::vector<std::string> lines(const std::string& text);
// How many lines of text start with prefix.
int countLinesStartingWith(const std::string& text, const std::string& prefix);
// The names of the headers the simulator received with a request, sorted.
std::vector<std::string> headerNames(const sim::RecordedRequest& r);

// Accepts connections on 127.0.0.1, records the bytes of each request head and
// body, and answers each with the given raw bytes; holdOpen keeps the
// connection open afterwards without writing more.
class RawHttpServer {
  public:
    explicit RawHttpServer(std::vector<std::string> answers, bool holdOpen = false);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    // Raw requests received so far (head and body as sent).
    std::vector<std::string> requests() const;
    // With holdOpen: whether the client has closed the given connection (0 for
    // the first), waiting at most `within` for it to do so.
    bool peerClosed(std::size_t connection, std::chrono::milliseconds within) const;

  private:
    void serve();

    int listenFd_ = -1;
    int port_ = 0;
    bool holdOpen_;
    std::vector<std::string> answers_;
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Listens on 127.0.0.1 at an ephemeral port and hands each connection, one
// after another, to handle on a thread of its own; closes the connection when
// handle returns. Stops accepting when destroyed.
class LoopbackAcceptor {
  public:
    explicit LoopbackAcceptor(std::function<void(int fd)> handle);
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    int port() const { return port_; }

  private:
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The answer to a GET: 200 with a gzip body of json of which only the first
// half is sent.
std::string gzipAnswerCutInHalf(const std::string& json);

// A port on 127.0.0.1 where nothing listens.
int closedPort();

// gzip-compresses data.
std::string gzipBytes(const std::string& data);

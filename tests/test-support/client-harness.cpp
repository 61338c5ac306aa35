/*
 * Gives client tests a controlled process state, a way to run a client call in a separate process,
 * and small loopback servers with scripted behaviour. A child run starts the same test binary
 * again with the call encoded as JSON in one environment variable; a global gtest environment
 * finds it, makes the call and exits before any test starts. Each server accepts on its own
 * thread, one connection after another, until its destructor shuts the listening socket down and
 * joins. What the raw server's thread records is shared with the test under a mutex.
 */
#include "tests/test-support/client-harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/failover-req.h"
#include "client/masking.h"
#include "diag/diag.h"
#include "tests/test-support/run-process.h"

// Swaps the sleep for one that only records, so waits cost no real time. savedTrace_ is read in
// the initializer list, before the body turns tracing off, which lets the destructor put the
// earlier state back.
ClientTestSettings::ClientTestSettings()
    : savedTrace_(traceEnabled()),
      waits_(std::make_shared<std::vector<std::chrono::milliseconds>>()) {
    // The lambda holds its own shared_ptr rather than this, so a copy of http_ can still record
    // after this object is gone.
    auto waits = waits_;
    http_.sleep = [waits](std::chrono::milliseconds d) { waits->push_back(d); };
    setTraceEnabled(false);
    forgetKnownCredentialsForTesting();
}

ClientTestSettings::~ClientTestSettings() {
    setTraceEnabled(savedTrace_);
    forgetKnownCredentialsForTesting();
}

// Drops fractions: a recorded wait of 1500 ms is reported as 1, and one of 900 ms as 0.
std::vector<long> ClientTestSettings::waitsInSeconds() const {
    std::vector<long> seconds;
    for (auto w : *waits_) {
        seconds.push_back(static_cast<long>(w.count() / 1000));
    }
    return seconds;
}

void ClientTestSettings::trace(bool on) {
    setTraceEnabled(on);
}

namespace {

constexpr const char* kChildCallVariable = "ULVO_CLIENT_TEST_CALL";

// Packs what makeCall() reads back; the keys in the two must match. http.sleep is a function and
// cannot travel, so the child supplies its own.
std::string encodeCall(const ChildCall& call, const HttpSettings& http) {
    const nlohmann::json encoded = {
        {"function", call.function},
        {"uri", call.uri},
        {"user", call.user},
        {"password", call.password},
        {"accounts", call.accounts},
        {"failover", call.failover},
        {"batch_size", call.batchSize},
        {"url", call.endpoint.Url},
        {"token", call.endpoint.Token},
        {"auth_type", call.endpoint.AuthType},
        {"login", call.endpoint.Login},
        {"endpoint_password", call.endpoint.Password},
        {"trace", traceEnabled()},
        {"time_limit_ms", http.timeLimit.count()},
        {"trusted_authorities_file", http.trustedAuthoritiesFile},
    };
    return encoded.dump();
}

// Runs in the child and never returns to gtest. A missing key or a wrong type makes at() or get()
// throw.
[[noreturn]] void makeCall(const nlohmann::json& c) {
    setTraceEnabled(c.at("trace").get<bool>());
    const HttpSettings http{
        .sleep = [](std::chrono::milliseconds) {},
        .timeLimit = std::chrono::milliseconds(c.at("time_limit_ms").get<long>()),
        .trustedAuthoritiesFile = c.at("trusted_authorities_file").get<std::string>()};
    const std::string function = c.at("function").get<std::string>();
    if (function == "performOperation") {
        performOperation(
            c.at("uri").get<std::string>(), c.at("user").get<std::string>(),
            c.at("password").get<std::string>(), c.at("accounts").get<std::vector<std::string>>(),
            c.at("failover").get<bool>(), c.at("batch_size").get<std::int64_t>(), http);
    } else if (function == "getUserTokenCloud") {
        getUserTokenCloud(c.at("uri").get<std::string>(), c.at("user").get<std::string>(),
                          c.at("password").get<std::string>(), http);
    } else if (function == "httpPostForm") {
        PasswordResponse token;
        httpPostForm({.Url = c.at("url").get<std::string>(),
                      .Token = c.at("token").get<std::string>(),
                      .AuthType = c.at("auth_type").get<Auth>(),
                      .Login = c.at("login").get<std::string>(),
                      .Password = c.at("endpoint_password").get<std::string>()},
                     {{"grant_type", "client_credentials"}}, token.jsonFields(), http);
    } else {
        writeStderr("unknown child call " + function + "\n");
        _exit(127);
    }
    // Status 0 means the call returned normally. _exit() ends the process at once, without running
    // static destructors or going on to the tests.
    _exit(0);
}

// In a run started by runInChild, makes the call before any test runs.
class ChildCallEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (const char* call = std::getenv(kChildCallVariable)) {
            makeCall(nlohmann::json::parse(call));
        }
    }
};

// Registered during static initialization, so it is in place before RUN_ALL_TESTS() runs. gtest
// takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kChildCallEnvironment =
    ::testing::AddGlobalTestEnvironment(new ChildCallEnvironment);

}  // namespace

// The child gets the whole current environment plus the encoded call, and takes over the trace
// state that is set at this moment.
ChildOutcome runInChild(const ChildCall& call, const HttpSettings& http) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.push_back(std::string(kChildCallVariable) + "=" + encodeCall(call, http));
    const ProcessResult result = runProcess({"/proc/self/exe"}, env);
    return {.status = result.status, .err = result.err, .out = result.out};
}

// A final newline adds no extra entry, but blank lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

int countLinesStartingWith(const std::string& text, const std::string& prefix) {
    int count = 0;
    for (const auto& line : lines(text)) {
        count += line.starts_with(prefix) ? 1 : 0;
    }
    return count;
}

// Sorted so that a comparison does not depend on the order of the headers. The order is by byte
// value, so upper case comes before lower case.
std::vector<std::string> headerNames(const sim::RecordedRequest& r) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) {
        names.push_back(name);
    }
    std::ranges::sort(names);
    return names;
}

// State used by both the server thread and the test's thread; take mutex for every access.
struct RawHttpServer::Shared {
    std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<int> held;  // connections kept open, in the order accepted
    bool stopping = false;
};

namespace {

// A socket listening on 127.0.0.1 at an ephemeral port, which goes into port.
int listenOnLoopback(int& port) {
    // The address starts zeroed, so bind() sees port 0 and the kernel picks a free one.
    // getsockname() has to come after bind() to learn which.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

RawHttpServer::RawHttpServer(std::vector<std::string> answers, bool holdOpen)
    : holdOpen_(holdOpen), answers_(std::move(answers)), shared_(std::make_shared<Shared>()) {
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns; the backlog holds it until serve() accepts.
    listenFd_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    // Shutting the socket down makes a blocked accept4() fail, which ends serve(). The descriptor
    // is closed only after the join, so its number cannot be reused while the thread still accepts
    // on it.
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
}

std::string RawHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RawHttpServer::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

namespace {

// Reads one request: its head and a body of Content-Length bytes.
std::string readRequest(int fd) {
    std::string data;
    char buf[4096];
    std::size_t wanted = std::string::npos;
    // Until the head is complete, wanted stays npos and reading goes on. A peer that closes, a
    // read error or 5 seconds of silence ends the loop, and whatever arrived is returned, possibly
    // nothing.
    while (wanted == std::string::npos || data.size() < wanted) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            break;
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
        const std::size_t headEnd = data.find("\r\n\r\n");
        if (wanted == std::string::npos && headEnd != std::string::npos) {
            std::size_t length = 0;
            const std::size_t at = data.find("Content-Length: ");
            if (at != std::string::npos && at < headEnd) {
                length = std::stoul(data.substr(at + 16));
            }
            // With the blank line found at 100 and a Content-Length of 20, wanted is 100 + 4 + 20
            // = 124. Without that header, the request ends with its head. The name is matched in
            // this exact spelling.
            wanted = headEnd + 4 + length;
        }
    }
    return data;
}

}  // namespace

// Connections are handled strictly in turn, so the request at index i belongs to the i-th
// connection accepted.
void RawHttpServer::serve() {
    for (std::size_t i = 0;; ++i) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            break;
        }
        std::string request = readRequest(fd);
        {
            std::lock_guard lock(shared_->mutex);
            shared_->requests.push_back(std::move(request));
        }
        // The last answer repeats: with two answers, connections 0, 1 and 2 get the first, second
        // and second. With none, nothing is sent.
        const std::string& answer =
            answers_.empty() ? std::string() : answers_[std::min(i, answers_.size() - 1)];
        if (holdOpen_) {
            // Listed before the answer goes out, so a client that has it can ask
            // about the connection.
            std::lock_guard lock(shared_->mutex);
            shared_->held.push_back(fd);
        }
        (void)!write(fd, answer.data(), answer.size());
        if (!holdOpen_) {
            close(fd);
        }
    }
    // Held connections stay open until the server stops, so peerClosed() can use their descriptors
    // without the lock while the object lives.
    std::lock_guard lock(shared_->mutex);
    for (int fd : shared_->held) {
        close(fd);
    }
}

// Works only with holdOpen, since other connections are never listed; an index not yet accepted
// gives false at once. Otherwise waits up to within for the client to close.
bool RawHttpServer::peerClosed(std::size_t connection, std::chrono::milliseconds within) const {
    int fd = -1;
    {
        std::lock_guard lock(shared_->mutex);
        if (connection >= shared_->held.size()) {
            return false;
        }
        fd = shared_->held[connection];
    }
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) <= 0) {
        return false;
    }
    char byte;
    // Only end of stream yields 0. Unread bytes yield 1 and so false, even if the client closed
    // after sending them; peeking leaves them in place.
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// handle runs on the acceptor's thread and must not close fd, which is closed here once it
// returns. A handler that blocks holds up later connections and the destructor's join.
LoopbackAcceptor::LoopbackAcceptor(std::function<void(int fd)> handle) {
    listenFd_ = listenOnLoopback(port_);
    thread_ = std::thread([this, handle = std::move(handle)] {
        for (;;) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            handle(fd);
            close(fd);
        }
    });
}

LoopbackAcceptor::~LoopbackAcceptor() {
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
}

// The header promises the full compressed size but half is sent: for 60 bytes, Content-Length says
// 60 and 30 follow. The client sees the body end early once the connection closes.
std::string gzipAnswerCutInHalf(const std::string& json) {
    const std::string body = gzipBytes(json);
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2);
}

// The kernel picks a free port, but listen() is never called and the socket is closed again, so a
// connection to the port is refused as long as nothing else takes it.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string gzipBytes(const std::string& data) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so a single deflate() with Z_FINISH completes the stream; out is
    // then cut to the bytes actually written.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

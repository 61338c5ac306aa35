/*
 * Runs an HTTP or HTTPS server that records each request it handles and answers from scripts,
 * replaced defaults or built-in behaviour. start() binds the port and runs the library's accept
 * loop on its own thread; worker threads then call Impl::handle, which records the request, picks
 * the answer, tells the observers, waits out the delay and sends the result. Answers the library
 * can't write as wanted go straight to the socket through Connection. Handlers and the public
 * methods share Impl, with separate mutexes for scripts and records, for observers and for
 * stopping. stop() wakes delayed handlers, shuts the open connections and joins the thread.
 */
#include "sim/mock-storage-manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include "common/format.h"

#include "sim/answer-wire.h"

namespace sim {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUsersMePath = "/api/2/users/me";
constexpr std::string_view kClientsPath = "/api/2/clients";
constexpr std::string_view kTokenPath = "/api/2/idp/token";
constexpr std::string_view kFailoverPath = "/api/infra_manager/v1/accounts:failover";
constexpr std::string_view kFallbackPath = "/api/infra_manager/v1/accounts:fallback";
constexpr std::string_view kIdpId = "idp-0001";
// A worker stays with its connection for as long as that is kept alive, so this is also the number
// of connections served at once; further ones wait in the queue.
constexpr int kWorkerThreads = 16;
constexpr std::size_t kKeepAliveRequests = 100;
// Longer than the client's longest wait between attempts (8 s), so that a
// client reusing a connection across its retries is seen doing so.
constexpr time_t kKeepAliveSeconds = 30;

// Without a "?" find gives npos and substr returns the whole target; "/a?x=1" gives "/a". The
// result is a view into target, which must outlive it.
std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

std::string dumpJson(const Json& value) {
    // Compact output. Invalid UTF-8 is replaced rather than raising an exception, which matters
    // because error messages can contain the path a client sent.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string errorBody(std::string_view domain, std::string_view code, std::string_view reason,
                      std::string_view message) {
    return dumpJson(
        {{"error",
          {{"domain", domain}, {"code", code}, {"reason", reason}, {"message", message}}}});
}

ScriptedAnswer jsonAnswer(int status, std::string body) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// The scheme goes into the challenge only, so the body is the same for the Basic and the Bearer
// calls.
ScriptedAnswer unauthorized(std::string_view scheme) {
    ScriptedAnswer answer =
        jsonAnswer(401, errorBody("auth", "unauthorized", "Unauthorized", "invalid credentials"));
    answer.headers.emplace_back("WWW-Authenticate",
                                fmt::format("{} realm=\"storage-manager\"", scheme));
    return answer;
}

ScriptedAnswer badRequest(std::string_view message) {
    return jsonAnswer(400, errorBody("api", "invalid_request", "InvalidRequest", message));
}

ScriptedAnswer methodNotAllowed(std::string_view allowed) {
    ScriptedAnswer answer = jsonAnswer(
        405, errorBody("api", "method_not_allowed", "MethodNotAllowed", "method not allowed"));
    answer.headers.emplace_back("Allow", std::string(allowed));
    return answer;
}

ScriptedAnswer notFound(std::string_view path) {
    return jsonAnswer(
        404, errorBody("api", "not_found", "NotFound", fmt::format("no such path: {}", path)));
}

struct BasicCredentials {
    std::string user;
    std::string password;
};

std::optional<std::string> decodeBase64(std::string_view text) {
    // Base64 text comes in groups of four characters, and the decoder handles whole groups only.
    // Refusing other lengths first also makes the buffer size below exact: "dTpw" has 4 characters
    // and needs 3 bytes.
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the bytes that "=" padding stands for.
    const auto padding = text.size() - text.find_last_not_of('=') - 1;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// Decodes the Authorization field: "Basic dTpw" gives the user "u" and the password "p". A missing
// field reads as empty text, has no blank and so yields nothing, like a different scheme or text
// that doesn't decode.
std::optional<BasicCredentials> basicCredentials(const RecordedRequest& request) {
    const std::string value = request.header("Authorization");
    const auto blank = value.find(' ');
    if (blank == std::string::npos || !equalsIgnoringCase(value.substr(0, blank), "Basic")) {
        return std::nullopt;
    }
    const auto decoded = decodeBase64(std::string_view(value).substr(blank + 1));
    if (!decoded) {
        return std::nullopt;
    }
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    // Splitting at the first colon lets the password contain colons; the user name can't.
    return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// Compares whole "name=value" pieces as raw bytes, without percent-decoding. In
// "scope=a&grant_type=client_credentials" the first piece differs, 8 bytes are removed, and the
// second piece matches.
bool hasFormField(std::string_view body, std::string_view field) {
    while (!body.empty()) {
        const auto amp = body.find('&');
        if (body.substr(0, amp) == field) {
            return true;
        }
        if (amp == std::string_view::npos) {
            break;
        }
        body.remove_prefix(amp + 1);
    }
    return false;
}

// The names of a body {"account_ids": [...]}; none when it is not one.
std::vector<std::string> accountNames(const std::string& body) {
    // With exceptions turned off, text that isn't JSON gives a discarded value, which is no object
    // and so leads to an empty list.
    const Json parsed = Json::parse(body, nullptr, false);
    std::vector<std::string> names;
    if (const auto ids = parsed.is_object() ? parsed.find("account_ids") : parsed.end();
        ids != parsed.end() && ids->is_array()) {
        for (const Json& id : *ids) {
            // Items that aren't strings are skipped here, though isAccountList refuses them: a
            // scripted success answer can accept a body that the built-in check never saw.
            if (id.is_string()) {
                names.push_back(id.get<std::string>());
            }
        }
    }
    return names;
}

// The strict test behind the built-in answer: one item that isn't a string refuses the whole list.
// The empty list needs its own test, because all_of is true for it.
bool isAccountList(const std::string& body) {
    const Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_object()) {
        return false;
    }
    const auto ids = parsed.find("account_ids");
    return ids != parsed.end() && ids->is_array() && !ids->empty() &&
           std::ranges::all_of(*ids, [](const Json& id) { return id.is_string(); });
}

// httplib adds the peer and local addresses as header fields of its own.
bool isLibraryAddedField(const httplib::Request& req, const std::string& name,
                         const std::string& value) {
    // The value is compared as well as the name, so a field of that name which a client sent
    // itself with another value stays in the record.
    return (name == "REMOTE_ADDR" && value == req.remote_addr) ||
           (name == "REMOTE_PORT" && value == std::to_string(req.remote_port)) ||
           (name == "LOCAL_ADDR" && value == req.local_addr) ||
           (name == "LOCAL_PORT" && value == std::to_string(req.local_port));
}

// Copies what is needed out of the library's request, so the record can outlive the handler. The
// fields come in the order of the library's container, which need not be the order on the wire.
RecordedRequest recordOf(const httplib::Request& req) {
    RecordedRequest record;
    record.method = req.method;
    record.target = req.target;
    record.body = req.body;
    for (const auto& [name, value] : req.headers) {
        if (!isLibraryAddedField(req, name, value)) {
            record.headers.emplace_back(name, value);
        }
    }
    return record;
}

// The descriptors of the process's connected IPv4 sockets whose local port is
// localPort and, unless remotePort is 0, whose peer port is remotePort: the
// connections that the server on localPort has accepted.
std::vector<int> findAcceptedSockets(int localPort, int remotePort) {
    std::vector<int> found;
    std::error_code ec;
    // Each entry is named after an open descriptor number. If the directory can't be read, ec is
    // set, the loop doesn't run and the result is empty.
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) {
            continue;
        }
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localLen = sizeof local;
        socklen_t peerLen = sizeof peer;
        // getsockname fails for descriptors that aren't sockets, and getpeername fails for the
        // listening socket, which has no peer. A client socket in the same process isn't matched
        // either, as the server's port is its peer port and not its local one. Ports are in
        // network byte order, hence ntohs.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == localPort &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
            (remotePort == 0 || ntohs(peer.sin_port) == remotePort)) {
            found.push_back(fd);
        }
    }
    return found;
}

// The connection a request came in on, for answers that bypass the library's
// response writer. The library keeps owning it and closes it afterwards.
class Connection {
  public:
    // A TLS request carries its SSL object, which knows the descriptor. A plain one is looked up
    // by its local and remote ports, which tell the simulator's connections apart. When nothing
    // matches, fd_ stays -1 and found() reports it.
    explicit Connection(const httplib::Request& req) {
        if (req.ssl != nullptr) {
            // The handler runs on the connection's own thread, which is the only
            // user of this SSL object while it runs.
            ssl_ = const_cast<SSL*>(req.ssl);
            fd_ = SSL_get_fd(ssl_);
        } else {
            const auto fds = findAcceptedSockets(req.local_port, req.remote_port);
            fd_ = fds.empty() ? -1 : fds.front();
        }
    }

    bool found() const { return fd_ >= 0; }

    void write(std::string_view bytes) const {
        // Both calls may accept only part of the bytes, so the loop goes on with the rest. An
        // error or a closed peer ends it silently, since there is nobody left to tell.
        while (!bytes.empty()) {
            const int n =
                ssl_ != nullptr
                    ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                    : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
            if (n <= 0) {
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Ends the TLS session properly, then the connection; whatever the library
    // writes afterwards fails.
    void closeAfterAnswer() const {
        if (ssl_ != nullptr) {
            // Sends close_notify, so the client can tell a complete answer from a cut one. It must
            // come before drop(), after which nothing more can be sent.
            SSL_shutdown(ssl_);
        }
        drop();
    }

    // Closes the connection without a word, TLS close_notify included.
    void drop() const {
        // shutdown ends the traffic but leaves the descriptor open for the library to close.
        // Closing it here would let the number be reused by another connection, which the library
        // would then close by mistake.
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
    }

  private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

// The library's thread pool, counting each accepted connection handed to it.
class CountingTaskQueue : public httplib::TaskQueue {
  public:
    // Keeps a reference to the counter in Impl, which therefore must outlive the queue.
    explicit CountingTaskQueue(std::atomic<int>& count) : count_(count), pool_(kWorkerThreads) {}
    void enqueue(std::function<void()> fn) override {
        // The library enqueues one task per connection, not per request, so several requests on a
        // kept-alive connection count once.
        ++count_;
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    std::atomic<int>& count_;
    httplib::ThreadPool pool_;
};

// Writing to a connection the client has closed would otherwise end the process, and SSL_write has
// no flag like MSG_NOSIGNAL to prevent it. Only the default action is replaced, so a handler the
// host program installed stays in place.
void ignoreSigpipe() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}

}  // namespace

// The first matching field wins. An absent field and an empty one both give "", so use hasHeader
// to tell them apart.
std::string RecordedRequest::header(std::string_view name) const {
    const auto it = std::ranges::find_if(
        headers, [name](const auto& field) { return equalsIgnoringCase(field.first, name); });
    return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::hasHeader(std::string_view name) const {
    return hasField(headers, name);
}

// State shared by the caller's thread, the listening thread and the workers. The configuration is
// set in the constructor and only read afterwards, so it needs no lock. The simulator's own code
// holds at most one of the three mutexes at a time, so their order doesn't matter.
struct MockStorageManager::Impl {
    SimulatorConfig config;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    // Grows over the simulator's whole life; a restart doesn't reset it.
    std::atomic<int> connections{0};
    // Set when the accept loop returns, so that start() doesn't wait for a loop that has already
    // ended.
    std::atomic<bool> listenEnded{false};

    mutable std::mutex mutex;  // guards the members below
    // Answers still to be given, by path without query. The transparent comparison allows lookups
    // with a string_view.
    std::map<std::string, std::deque<ScriptedAnswer>, std::less<>> scripts;
    std::map<std::string, ScriptedAnswer, std::less<>> defaults;
    std::vector<RecordedRequest> records;

    // The mutex is held during the callback, so an observer must not call onRequest or
    // onBatchAccepted, which would lock it again, and a slow one holds up the other requests.
    std::mutex observerMutex;  // guards observer and serialises its calls
    RequestObserver observer;
    BatchObserver batchObserver;  // guarded by observerMutex

    std::mutex stopMutex;
    std::condition_variable stopCv;
    // Guarded by stopMutex; start() clears it and stop() sets it.
    bool stopping = false;

    void handle(const httplib::Request& req, httplib::Response& res);
    ScriptedAnswer nextAnswer(const RecordedRequest& record);
    ScriptedAnswer builtinAnswer(const RecordedRequest& record, std::string_view path) const;
    bool userCredentialsAccepted(const RecordedRequest& record) const;
    bool tokenAccepted(const RecordedRequest& record) const;
    void notify(const RecordedRequest& record);
    void notifyIfBatchAccepted(const RecordedRequest& record, const ScriptedAnswer& answer);
    bool waitUnlessStopped(std::chrono::milliseconds delay);
};

void MockStorageManager::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record = recordOf(req);
    // Recording and choosing the answer happen under one lock, so with concurrent requests the
    // order of the records matches the order in which scripted answers are used up. The request
    // observer runs before the delay, so a log shows a request while its answer is still held
    // back.
    const ScriptedAnswer answer = nextAnswer(record);
    notify(record);

    // The wait is evaluated first, so an answer that drops the connection still honours its delay.
    // A dropped request returns here and never reaches the batch observer.
    if (!waitUnlessStopped(std::chrono::milliseconds(answer.delayMs)) || answer.dropConnection) {
        Connection(req).drop();
        return;
    }
    // Runs before the answer is sent, so a client that has its answer knows the batch was already
    // handed over.
    notifyIfBatchAccepted(record, answer);
    auto wire = prepareAnswer(answer);
    if (!wire) {
        res.status = 500;
        res.set_content(wire.error().message(), "text/plain");
        return;
    }
    // The connection is shut after a raw answer, so the response the library still tries to write
    // on return can't reach the client.
    if (wire->writeRaw) {
        const Connection connection(req);
        if (!connection.found()) {
            res.status = 500;
            res.set_content("simulator: the connection to answer on was not found", "text/plain");
            return;
        }
        connection.write(formatClosingResponse(*wire));
        connection.closeAfterAnswer();
        return;
    }
    res.status = wire->status;
    std::string contentType;
    // Content-Type is held back from the other fields because it is passed along with the body
    // below; adding it here too would send it twice.
    for (auto& [name, value] : wire->headers) {
        if (equalsIgnoringCase(name, "Content-Type")) {
            contentType = value;
        } else {
            res.headers.emplace(name, value);
        }
    }
    if (!wire->body.empty()) {
        // A body given through a provider goes out as it is: a plain body with
        // a JSON type would be gzip-compressed by the library on its own
        // whenever the client accepts gzip.
        auto body = std::make_shared<std::string>(std::move(wire->body));
        res.set_content_provider(
            body->size(), contentType,
            [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // The library calls this after the handler has returned, so the lambda's shared
                // pointer is what keeps the body alive. Offset and length select the part to send.
                return sink.write(body->data() + offset, length);
            });
    } else if (!contentType.empty()) {
        // Without a body there is no provider to carry the type, so a Content-Type set by the
        // answer is added as an ordinary field.
        res.headers.emplace("Content-Type", contentType);
    }
}

// Scripted answers come first, then a replaced default, then the built-in behaviour. With 503 and
// 200 scripted for a path, the first request gets 503, the second 200, and the third falls through
// to the default. Only the path counts, so GET and POST draw from the same queue, and neither
// credentials nor the body are checked unless the built-in answer is reached.
ScriptedAnswer MockStorageManager::Impl::nextAnswer(const RecordedRequest& record) {
    const std::string_view path = pathOf(record.target);
    std::lock_guard lock(mutex);
    records.push_back(record);
    // A used-up queue stays in the map, so finding the path isn't enough.
    if (auto it = scripts.find(path); it != scripts.end() && !it->second.empty()) {
        // Moved out because a scripted answer is given once; the default below is copied because
        // it serves again.
        ScriptedAnswer answer = std::move(it->second.front());
        it->second.pop_front();
        return answer;
    }
    if (auto it = defaults.find(path); it != defaults.end()) {
        return it->second;
    }
    return builtinAnswer(record, path);
}

// Checks go from path to method to credentials to body, so a wrong method gives 405 even without
// credentials, and a bad body is reported only to a caller who is authorised. Paths must match
// exactly: a trailing slash leads to 404.
ScriptedAnswer MockStorageManager::Impl::builtinAnswer(const RecordedRequest& record,
                                                       std::string_view path) const {
    if (path == kUsersMePath) {
        if (record.method != "GET") {
            return methodNotAllowed("GET");
        }
        if (!userCredentialsAccepted(record)) {
            return unauthorized("Basic");
        }
        return jsonAnswer(200, dumpJson({{"tenant_id", config.tenantId}, {"idp_id", kIdpId}}));
    }
    if (path == kClientsPath) {
        if (record.method != "POST") {
            return methodNotAllowed("POST");
        }
        if (!userCredentialsAccepted(record)) {
            return unauthorized("Basic");
        }
        return jsonAnswer(201, dumpJson({{"client_id", config.clientId},
                                         {"client_secret", config.clientSecret}}));
    }
    if (path == kTokenPath) {
        if (record.method != "POST") {
            return methodNotAllowed("POST");
        }
        const auto credentials = basicCredentials(record);
        // This call expects the client id and secret that the clients call hands out, not the
        // user's name and password.
        if (!credentials || credentials->user != config.clientId ||
            credentials->password != config.clientSecret) {
            return unauthorized("Basic");
        }
        if (!hasFormField(record.body, "grant_type=client_credentials")) {
            return jsonAnswer(
                400, dumpJson({{"error", "unsupported_grant_type"},
                               {"error_description", "grant_type must be client_credentials"}}));
        }
        return jsonAnswer(200, dumpJson({{"access_token", config.accessToken},
                                         {"token_type", config.tokenType},
                                         {"expires_in", 3600}}));
    }
    if (path == kFailoverPath || path == kFallbackPath) {
        if (record.method != "POST") {
            return methodNotAllowed("POST");
        }
        if (!tokenAccepted(record)) {
            return unauthorized("Bearer");
        }
        if (!isAccountList(record.body)) {
            return badRequest("the body must be {\"account_ids\": [...]} with at least one name");
        }
        return jsonAnswer(200, "{}");
    }
    return notFound(path);
}

// An expectation that isn't set accepts any value, but well-formed Basic credentials are still
// required.
bool MockStorageManager::Impl::userCredentialsAccepted(const RecordedRequest& record) const {
    const auto credentials = basicCredentials(record);
    return credentials && (!config.expectedUser || credentials->user == *config.expectedUser) &&
           (!config.expectedPassword || credentials->password == *config.expectedPassword);
}

// "<token type> <access token>", the scheme word in any letter case as HTTP
// allows; with an empty token type the access token alone.
bool MockStorageManager::Impl::tokenAccepted(const RecordedRequest& record) const {
    const std::string value = record.header("Authorization");
    const std::string scheme = config.tokenType.empty() ? std::string() : config.tokenType + " ";
    // The length is compared first, which keeps both substr calls within the text. With the type
    // "Bearer" and the token "abc" the value must have 7 + 3 characters: "bearer abc" passes,
    // while "Bearer ABC" fails because the token is compared exactly.
    return value.size() == scheme.size() + config.accessToken.size() &&
           equalsIgnoringCase(std::string_view(value).substr(0, scheme.size()), scheme) &&
           std::string_view(value).substr(scheme.size()) == config.accessToken;
}

void MockStorageManager::Impl::notify(const RecordedRequest& record) {
    std::lock_guard lock(observerMutex);
    if (observer) {
        observer(record);
    }
}

void MockStorageManager::Impl::notifyIfBatchAccepted(const RecordedRequest& record,
                                                     const ScriptedAnswer& answer) {
    const std::string_view path = pathOf(record.target);
    // Judged by the status actually chosen, so a scripted 202 counts as accepted and a scripted
    // 503 doesn't, whatever the body holds.
    if ((path != kFailoverPath && path != kFallbackPath) || answer.status < 200 ||
        answer.status > 299) {
        return;
    }
    std::lock_guard lock(observerMutex);
    if (batchObserver) {
        // The first argument is true for a failover and false for a fallback.
        batchObserver(path == kFailoverPath, accountNames(record.body));
    }
}

// Returns false once stopping has begun, even without a delay, and the handler then drops the
// connection. The lock is released while waiting, so delayed requests don't hold each other up.
bool MockStorageManager::Impl::waitUnlessStopped(std::chrono::milliseconds delay) {
    std::unique_lock lock(stopMutex);
    if (delay.count() > 0) {
        // The predicate guards against spurious wake-ups and against a stop that came before the
        // wait began.
        stopCv.wait_for(lock, delay, [this] { return stopping; });
    }
    return !stopping;
}

MockStorageManager::MockStorageManager(SimulatorConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
}

MockStorageManager::~MockStorageManager() {
    stop();
}

// Returns false when the server is already running, the certificate or key can't be used, or the
// port can't be bound. It can be called again after stop(). Thread, server and port are changed
// without a lock, so start() and stop() belong on one thread.
bool MockStorageManager::start(int port) {
    if (impl_->thread.joinable()) {
        return false;
    }
    impl_->server.reset();
    // Built in a local variable and moved into Impl only after binding, so a failed start leaves
    // no half-configured server behind.
    std::unique_ptr<httplib::Server> server;
    if (impl_->config.tls) {
        auto tlsServer = std::make_unique<httplib::SSLServer>(impl_->config.certFile.c_str(),
                                                              impl_->config.keyFile.c_str());
        if (!tlsServer->is_valid()) {
            return false;
        }
        SSL_CTX_set_min_proto_version(tlsServer->ssl_context(), TLS1_2_VERSION);
        server = std::move(tlsServer);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    // The raw pointer stays valid for the callbacks because Impl lives on the heap and the
    // destructor joins the thread before releasing it.
    Impl* impl = impl_.get();
    server->new_task_queue = [impl] { return new CountingTaskQueue(impl->connections); };
    // Without it, the head and the body of an answer go out in two segments and
    // the second waits for the client's delayed acknowledgement (about 40 ms).
    server->set_tcp_nodelay(true);
    server->set_keep_alive_max_count(kKeepAliveRequests);
    server->set_keep_alive_timeout(kKeepAliveSeconds);
    // Without the library's default SO_REUSEPORT, a port in use stays in use
    // instead of being shared with whoever else listens on it.
    server->set_socket_options([](socket_t sock) {
        const int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    const auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
        impl->handle(req, res);
    };
    // Every path goes to one handler, which matches paths literally itself.
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);

    const std::string& address = impl_->config.bindAddress;
    // Both ways end in one value: the port in use, or a negative number when binding failed.
    const int bound = port == 0 ? server->bind_to_any_port(address)
                                : (server->bind_to_port(address, port) ? port : -1);
    if (bound <= 0) {
        return false;
    }
    ignoreSigpipe();
    {
        std::lock_guard lock(impl_->stopMutex);
        // Must happen before the thread starts: after an earlier stop() the flag is still set, and
        // the handlers would drop each request.
        impl_->stopping = false;
    }
    // Port and server are stored before the thread is created, since its loop and the handlers use
    // them.
    impl_->port = bound;
    impl_->server = std::move(server);
    impl_->listenEnded = false;
    impl_->thread = std::thread([impl] {
        impl->server->listen_after_bind();
        impl->listenEnded = true;
    });
    // The library's stop() does nothing before its loop runs, so stop() could
    // otherwise wait forever for a loop that starts after it.
    while (!impl_->server->is_running() && !impl_->listenEnded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The stopped server is kept until the next start, for its counters.
void MockStorageManager::stop() {
    // Nothing to do before a start or after an earlier stop, which lets the destructor call this
    // unconditionally.
    if (!impl_->thread.joinable()) {
        return;
    }
    {
        std::lock_guard lock(impl_->stopMutex);
        // Set under the mutex, so a handler can't test the flag, miss the notification and then
        // sleep through its whole delay.
        impl_->stopping = true;
    }
    impl_->stopCv.notify_all();
    // The listener is closed before the open connections are collected, so that new ones don't
    // keep arriving meanwhile.
    impl_->server->stop();
    // Idle kept-alive connections would hold the library's workers, and so
    // this stop, for the whole keep-alive time.
    for (const int fd : findAcceptedSockets(impl_->port, 0)) {
        ::shutdown(fd, SHUT_RDWR);
    }
    // The loop returns only after the worker pool has shut down, so no handler runs once this join
    // is done.
    impl_->thread.join();
}

int MockStorageManager::port() const {
    // 0 until the first successful start; after stop() it still gives the last port.
    return impl_->port;
}

std::string MockStorageManager::baseUrl() const {
    return impl_->config.tls ? fmt::format("https://localhost:{}", impl_->port)
                             : fmt::format("http://127.0.0.1:{}", impl_->port);
}

void MockStorageManager::script(const std::string& path, std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(impl_->mutex);
    auto& queue = impl_->scripts[path];
    // Appends to answers still waiting for the path instead of replacing them. The path must come
    // without a query, since requests are looked up with theirs removed.
    std::ranges::move(answers, std::back_inserter(queue));
}

void MockStorageManager::setDefault(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier default and is repeated without limit, but only while no scripted answer
    // is waiting for the path.
    impl_->defaults[path] = std::move(answer);
}

std::vector<RecordedRequest> MockStorageManager::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy made under the lock, so the caller can examine it while requests keep
    // arriving.
    return impl_->records;
}

std::vector<RecordedRequest> MockStorageManager::requestsTo(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> matching;
    std::ranges::copy_if(impl_->records, std::back_inserter(matching),
                         [&path](const RecordedRequest& r) { return pathOf(r.target) == path; });
    return matching;
}

void MockStorageManager::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    // Only the records go; scripts, defaults and the connection count stay as they are.
    impl_->records.clear();
}

int MockStorageManager::connectionCount() const {
    return impl_->connections.load();
}

int MockStorageManager::tlsHandshakeCount() const {
    if (!impl_->config.tls || !impl_->server) {
        return 0;
    }
    // The cast is valid because start() creates an SSLServer whenever tls is set, and config
    // doesn't change. The count belongs to this server's context, so it begins at 0 again with
    // each start, unlike connectionCount().
    auto* tlsServer = static_cast<httplib::SSLServer*>(impl_->server.get());
    return static_cast<int>(SSL_CTX_sess_accept_good(tlsServer->ssl_context()));
}

void MockStorageManager::onBatchAccepted(BatchObserver observer) {
    // Waits for a call in progress, so once this returns the previous observer is no longer
    // running and what it refers to may go. An empty observer turns the calls off.
    std::lock_guard lock(impl_->observerMutex);
    impl_->batchObserver = std::move(observer);
}

void MockStorageManager::onRequest(RequestObserver observer) {
    std::lock_guard lock(impl_->observerMutex);
    impl_->observer = std::move(observer);
}

}  // namespace sim

// The Storage Manager simulator, driven over real HTTP and HTTPS on loopback by
// a plain libcurl client, in process and as the mock-storage-manager program.
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/c-handle.h"
#include "sim/answer-wire.h"
#include "sim/mock-storage-manager.h"
#include "sim/script-file.h"
#include "tests/test-support/build-paths.h"
#include "tests/test-support/run-process.h"
#include "tests/test-support/test-ca.h"

// GCC 12 warns about members left out of designated initializers, even when
// they have default values: the tests name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kUsersMe = "/api/2/users/me";
constexpr const char* kClients = "/api/2/clients";
constexpr const char* kToken = "/api/2/idp/token";
constexpr const char* kFailover = "/api/infra_manager/v1/accounts:failover";
constexpr const char* kFallback = "/api/infra_manager/v1/accounts:fallback";
constexpr const char* kUnauthorizedBody =
    R"({"error":{"domain":"auth","code":"unauthorized","reason":"Unauthorized","message":"invalid credentials"}})";
constexpr const char* kBearer = "Authorization: Bearer access-token-0001";

// ---- a plain libcurl client ----

struct Call {
    std::string method = "GET";
    std::string path;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    std::optional<std::pair<std::string, std::string>> basic;  // user, password
};

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string statusLine;  // without its line end
    sim::HeaderList headers;
    std::string body;  // as received: no content decoding

    std::string header(std::string_view name) const {
        sim::RecordedRequest view{.headers = headers};
        return view.header(name);
    }
    int headerCount(std::string_view name) const {
        return static_cast<int>(std::ranges::count_if(headers, [name](const auto& field) {
            return strcasecmp(field.first.c_str(), std::string(name).c_str()) == 0;
        }));
    }
    json jsonBody() const { return json::parse(body, nullptr, false); }
};

using CurlHandle = CHandle<CURL, curl_easy_cleanup>;
using Slist = CHandle<curl_slist, curl_slist_free_all>;

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* reply) {
    static_cast<Reply*>(reply)->body.append(data, size * count);
    return size * count;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* replyPtr) {
    auto* reply = static_cast<Reply*>(replyPtr);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.starts_with("HTTP/")) {
        reply->statusLine = line;  // a later head (after 100 Continue) replaces the first
        reply->headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        const auto value = line.find_first_not_of(' ', colon + 1);
        reply->headers.emplace_back(line.substr(0, colon),
                                    value == std::string::npos ? "" : line.substr(value));
    }
    return size * count;
}

Reply performCall(CURL* curl, const std::string& baseUrl, const std::string& caFile,
                  const Call& call) {
    Reply reply;
    Slist headers;
    for (const auto& h : call.headers) {
        headers.reset(curl_slist_append(headers.release(), h.c_str()));
    }
    const std::string url = baseUrl + call.path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    if (!caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    }
    if (call.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    if (call.basic) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, call.basic->first.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, call.basic->second.c_str());
    }
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    return reply;
}

// One call on a fresh handle, and so on a connection of its own.
Reply sendCall(const std::string& baseUrl, const std::string& caFile, const Call& call) {
    CurlHandle curl(curl_easy_init());
    return performCall(curl.get(), baseUrl, caFile, call);
}

std::string gunzip(const std::string& data) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        return "<inflateInit2 failed>";
    }
    std::string out(64 * 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<not one complete gzip stream>";
}

// ---- shared fixtures: a temporary directory and two authorities ----

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::path(testing::TempDir()) / "sim_test.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

struct Pkis {
    TempDir dir;
    TestPki trusted;
    TestPki untrusted;
    TestPki expired;
};

const Pkis& pkis() {
    static const Pkis* made = [] {
        auto* p = new Pkis;
        auto trusted = createTestPki(p->dir.path() / "trusted");
        auto untrusted = createUntrustedTestPki(p->dir.path() / "untrusted");
        TestPkiOptions expiredOptions;
        expiredOptions.expired = true;
        auto expired = createTestPki(p->dir.path() / "expired", expiredOptions);
        if (!trusted || !untrusted || !expired) {
            ADD_FAILURE() << "cannot make test certificates: "
                          << (!trusted     ? trusted.error().message()
                              : !untrusted ? untrusted.error().message()
                                           : expired.error().message());
            std::abort();
        }
        p->trusted = *trusted;
        p->untrusted = *untrusted;
        p->expired = *expired;
        return p;
    }();
    return *made;
}

sim::SimulatorConfig tlsConfig(const TestPki& pki) {
    sim::SimulatorConfig config;
    config.tls = true;
    config.certFile = pki.serverCert.string();
    config.keyFile = pki.serverKey.string();
    return config;
}

// ---- in-process simulator over HTTP and HTTPS ----

enum class Transport { Http, Https };

class SimulatorTest : public testing::TestWithParam<Transport> {
  protected:
    void SetUp() override { startWith({}); }

    void startWith(sim::SimulatorConfig config) {
        if (GetParam() == Transport::Https) {
            const auto tls = tlsConfig(pkis().trusted);
            config.tls = true;
            config.certFile = tls.certFile;
            config.keyFile = tls.keyFile;
            caFile_ = pkis().trusted.caCert.string();
        }
        sim_ = std::make_unique<sim::MockStorageManager>(config);
        ASSERT_TRUE(sim_->start());
    }

    Reply send(const Call& call) const { return sendCall(sim_->baseUrl(), caFile_, call); }
    Reply perform(CURL* curl, const Call& call) const {
        return performCall(curl, sim_->baseUrl(), caFile_, call);
    }

    std::unique_ptr<sim::MockStorageManager> sim_;
    std::string caFile_;
};

INSTANTIATE_TEST_SUITE_P(Transports, SimulatorTest,
                         testing::Values(Transport::Http, Transport::Https), [](const auto& p) {
                             return p.param == Transport::Http ? "Http" : "Https";
                         });

TEST_P(SimulatorTest, DefaultAnswersServeTheWholeAuthenticationAndBatchFlow) {
    const auto me = send({.path = kUsersMe, .basic = {{"operator", "pw"}}});
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.jsonBody(), json({{"tenant_id", "tenant-0001"}, {"idp_id", "idp-0001"}}));

    const auto client = send({.method = "POST",
                              .path = kClients,
                              .headers = {"Content-Type: application/json; charset=utf-8"},
                              .body = R"({"type":"agent","tenant_id":"tenant-0001"})",
                              .basic = {{"operator", "pw"}}});
    EXPECT_EQ(client.status, 201);
    EXPECT_EQ(client.jsonBody(),
              json({{"client_id", "client-0001"}, {"client_secret", "client-secret-0001"}}));

    const auto token = send({.method = "POST",
                             .path = kToken,
                             .headers = {"Content-Type: application/x-www-form-urlencoded"},
                             .body = "grant_type=client_credentials",
                             .basic = {{"client-0001", "client-secret-0001"}}});
    EXPECT_EQ(token.status, 200);
    EXPECT_EQ(token.jsonBody(), json({{"access_token", "access-token-0001"},
                                      {"token_type", "bearer"},
                                      {"expires_in", 3600}}));

    for (const char* path : {kFailover, kFallback}) {
        const auto batch = send({.method = "POST",
                                 .path = path,
                                 .headers = {kBearer},
                                 .body = R"({"account_ids":["acc-1","acc-2"]})"});
        EXPECT_EQ(batch.status, 200) << path;
        EXPECT_EQ(batch.body, "{}") << path;
        EXPECT_EQ(batch.header("Content-Type"), "application/json") << path;
    }

    const auto requests = sim_->requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kUsersMe);
    EXPECT_EQ(requests[4].target, kFallback);
    EXPECT_EQ(sim_->requestsTo(kToken).at(0).body, "grant_type=client_credentials");
    EXPECT_EQ(sim_->connectionCount(), 5);
    EXPECT_EQ(sim_->tlsHandshakeCount(), GetParam() == Transport::Https ? 5 : 0);
}

TEST_P(SimulatorTest, ScriptedAnswersComeOnceEachInOrderThenTheDefaultAgain) {
    sim_->script(kUsersMe, {{.status = 503, .body = "busy"},
                            {.status = 200,
                             .reason = "Fine Thanks",
                             .headers = {{"X-Trace", "t-1"}},
                             .body = R"({"tenant_id":"scripted"})"}});

    const auto first = send({.path = kUsersMe});
    EXPECT_EQ(first.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(first.body, "busy");

    const auto second = send({.path = kUsersMe});
    EXPECT_EQ(second.code, CURLE_OK);
    EXPECT_EQ(second.statusLine, "HTTP/1.1 200 Fine Thanks");
    EXPECT_EQ(second.header("X-Trace"), "t-1");
    EXPECT_EQ(second.body, R"({"tenant_id":"scripted"})");

    const auto third = send({.path = kUsersMe, .basic = {{"u", "p"}}});
    EXPECT_EQ(third.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(third.jsonBody().value("tenant_id", ""), "tenant-0001");
}

TEST_P(SimulatorTest, GzipAnswerIsCompressedExactlyOnceAndDefaultsNever) {
    const std::string original = R"({"access_token":"zipped","token_type":"bearer"})";
    sim_->script(kToken, {{.status = 200, .body = original, .gzip = true}});

    const auto zipped = send({.method = "POST",
                              .path = kToken,
                              .headers = {"Accept-Encoding: gzip, identity"},
                              .body = "grant_type=client_credentials"});
    EXPECT_EQ(zipped.status, 200);
    EXPECT_EQ(zipped.headerCount("Content-Encoding"), 1);
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
    EXPECT_EQ(gunzip(zipped.body), original);

    // A JSON answer must not be compressed behind the script's back, even when
    // the client accepts gzip.
    const auto plain = send(
        {.path = kUsersMe, .headers = {"Accept-Encoding: gzip, identity"}, .basic = {{"u", "p"}}});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    EXPECT_TRUE(plain.jsonBody().is_object()) << plain.body;
}

TEST_P(SimulatorTest, DroppedConnectionEndsWithoutAStatusLine) {
    sim_->script(kFailover, {{.dropConnection = true}});

    const auto dropped =
        send({.method = "POST", .path = kFailover, .headers = {kBearer}, .body = "{}"});
    EXPECT_EQ(dropped.code, CURLE_GOT_NOTHING) << curl_easy_strerror(dropped.code);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(dropped.statusLine, "");
    EXPECT_EQ(sim_->requestsTo(kFailover).size(), 1u);

    const auto next = send({.method = "POST",
                            .path = kFailover,
                            .headers = {kBearer},
                            .body = R"({"account_ids":["a"]})"});
    EXPECT_EQ(next.status, 200);
}

TEST_P(SimulatorTest, ConnectionCountShowsAClientThatReusesItsConnection) {
    CurlHandle reused(curl_easy_init());
    EXPECT_EQ(perform(reused.get(), {.path = "/nowhere"}).status, 404);
    EXPECT_EQ(perform(reused.get(), {.path = "/nowhere"}).status, 404);
    EXPECT_EQ(sim_->connectionCount(), 1);

    EXPECT_EQ(send({.path = "/nowhere"}).status, 404);
    EXPECT_EQ(sim_->connectionCount(), 2);
    EXPECT_EQ(sim_->requests().size(), 3u);

    // The reusing client still holds its idle connection open.
    const auto began = std::chrono::steady_clock::now();
    sim_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

TEST_P(SimulatorTest, RecordsMethodTargetHeadersAndBodyAsSent) {
    const std::string body("{\"a\":1}\0\x01\xff\x1f\x8b", 12);
    send({.method = "POST",
          .path = std::string(kClients) + "?x=1&y=%2F",
          .headers = {"X-Custom:   spaced value  ", "X-Dup: one", "X-Dup: two",
                      "Content-Type: application/json; charset=utf-8"},
          .body = body,
          .basic = {{"operator", "pw"}}});

    const auto requests = sim_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, std::string(kClients) + "?x=1&y=%2F");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("x-custom"), "spaced value");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), "12");
    EXPECT_EQ(r.header("Authorization"), "Basic b3BlcmF0b3I6cHc=");
    EXPECT_TRUE(r.hasHeader("Host"));
    std::vector<std::string> dups;
    for (const auto& [name, value] : r.headers) {
        if (name == "X-Dup") {
            dups.push_back(value);
        }
        EXPECT_NE(name, "REMOTE_ADDR");
        EXPECT_NE(name, "LOCAL_PORT");
    }
    EXPECT_EQ(dups, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(sim_->requestsTo(kClients).size(), 1u);
}

// ---- in-process simulator, plain HTTP ----

class PlainSimulator : public testing::Test {
  protected:
    void start(sim::SimulatorConfig config = {}) {
        sim_ = std::make_unique<sim::MockStorageManager>(std::move(config));
        ASSERT_TRUE(sim_->start());
    }
    Reply send(const Call& call) const { return sendCall(sim_->baseUrl(), "", call); }

    std::unique_ptr<sim::MockStorageManager> sim_;
};

struct AuthCase {
    const char* name;
    Call call;
    long status;
};

class AuthChecks : public PlainSimulator, public testing::WithParamInterface<AuthCase> {};

const std::optional<std::pair<std::string, std::string>> kOperator{{"operator", "s3cret"}};
const std::optional<std::pair<std::string, std::string>> kApiClient{
    {"client-0001", "client-secret-0001"}};
const std::string kAccounts = R"({"account_ids":["a","b"]})";

TEST_P(AuthChecks, RefusesWhatARealServiceWouldRefuse) {
    sim::SimulatorConfig config;
    config.expectedUser = "operator";
    config.expectedPassword = "s3cret";
    start(config);

    const auto reply = send(GetParam().call);
    EXPECT_EQ(reply.status, GetParam().status);
    if (reply.status == 401) {
        EXPECT_EQ(reply.body, kUnauthorizedBody);
        EXPECT_FALSE(reply.header("WWW-Authenticate").empty());
    } else if (reply.status >= 400) {
        EXPECT_TRUE(reply.jsonBody().contains("error")) << reply.body;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthChecks,
    testing::Values(
        AuthCase{"UserCallWithoutCredentials", {.path = kUsersMe}, 401},
        AuthCase{
            "UserCallWithWrongPassword", {.path = kUsersMe, .basic = {{"operator", "wrong"}}}, 401},
        AuthCase{
            "UserCallWithOtherUser", {.path = kUsersMe, .basic = {{"intruder", "s3cret"}}}, 401},
        AuthCase{"UserCallWithExpectedCredentials", {.path = kUsersMe, .basic = kOperator}, 200},
        AuthCase{"UserCallWithWrongMethod",
                 {.method = "POST", .path = kUsersMe, .body = "", .basic = kOperator},
                 405},
        AuthCase{"RegistrationWithBearer",
                 {.method = "POST", .path = kClients, .headers = {kBearer}, .body = "{}"},
                 401},
        AuthCase{"RegistrationWithExpectedCredentials",
                 {.method = "POST", .path = kClients, .body = "{}", .basic = kOperator},
                 201},
        AuthCase{"TokenWithUserCredentials",
                 {.method = "POST",
                  .path = kToken,
                  .body = "grant_type=client_credentials",
                  .basic = kOperator},
                 401},
        AuthCase{"TokenWithClientCredentials",
                 {.method = "POST",
                  .path = kToken,
                  .body = "grant_type=client_credentials",
                  .basic = kApiClient},
                 200},
        AuthCase{"TokenWithoutGrantType",
                 {.method = "POST", .path = kToken, .body = "", .basic = kApiClient},
                 400},
        AuthCase{
            "BatchWithoutToken", {.method = "POST", .path = kFailover, .body = kAccounts}, 401},
        AuthCase{"BatchWithWrongToken",
                 {.method = "POST",
                  .path = kFailover,
                  .headers = {"Authorization: Bearer stolen"},
                  .body = kAccounts},
                 401},
        AuthCase{"BatchWithTokenButNoScheme",
                 {.method = "POST",
                  .path = kFallback,
                  .headers = {"Authorization: access-token-0001"},
                  .body = kAccounts},
                 401},
        AuthCase{"BatchWithBasicCredentials",
                 {.method = "POST", .path = kFailover, .body = kAccounts, .basic = kOperator},
                 401},
        AuthCase{"BatchSchemeInAnyLetterCase",
                 {.method = "POST",
                  .path = kFallback,
                  .headers = {"Authorization: bearer access-token-0001"},
                  .body = kAccounts},
                 200},
        AuthCase{"BatchWithEmptyAccountList",
                 {.method = "POST",
                  .path = kFailover,
                  .headers = {kBearer},
                  .body = R"({"account_ids":[]})"},
                 400},
        AuthCase{"BatchWithListBody",
                 {.method = "POST", .path = kFailover, .headers = {kBearer}, .body = "[]"},
                 400}),
    [](const auto& p) { return std::string(p.param.name); });

struct PathCase {
    const char* name;
    std::string path;
    long status;
};

class PathMatching : public PlainSimulator, public testing::WithParamInterface<PathCase> {};

TEST_P(PathMatching, ComparesPathsLiterallyColonIncluded) {
    start();
    const auto reply =
        send({.method = "POST", .path = GetParam().path, .headers = {kBearer}, .body = kAccounts});
    EXPECT_EQ(reply.status, GetParam().status);
    if (reply.status == 404) {
        EXPECT_EQ(reply.jsonBody()["error"].value("reason", ""), "NotFound") << reply.body;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathMatching,
    testing::Values(PathCase{"Failover", kFailover, 200}, PathCase{"Fallback", kFallback, 200},
                    PathCase{"FailoverWithQuery", std::string(kFailover) + "?dry=1", 200},
                    PathCase{"FailbackIsNotAPath", "/api/infra_manager/v1/accounts:failback", 404},
                    PathCase{"OtherCharacterForColon", "/api/infra_manager/v1/accountsXfailover",
                             404},
                    PathCase{"EncodedColon", "/api/infra_manager/v1/accounts%3Afailover", 404},
                    PathCase{"NoOperation", "/api/infra_manager/v1/accounts", 404},
                    PathCase{"TrailingSlash", std::string(kFailover) + "/", 404},
                    PathCase{"DoubleLeadingSlash", std::string("/") + kFailover, 404},
                    PathCase{"Unknown", "/api/2/unknown", 404}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PlainSimulator, StatusLinesCarryTheStandardReasonPhraseOrNone) {
    start();
    for (const int status :
         {200, 201, 202, 204, 400, 401, 403, 404, 409, 429, 500, 502, 503, 504, 299, 600}) {
        sim_->script("/s", {{.status = status}});
        const auto reply = send({.path = "/s"});
        const std::string reason(sim::standardReason(status));
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 " + std::to_string(status) + " " + reason);
        EXPECT_EQ(reply.code, CURLE_OK) << status << ": " << curl_easy_strerror(reply.code);
    }
    EXPECT_EQ(sim::standardReason(600), "");
}

TEST_F(PlainSimulator, ReplacedDefaultAnswersEveryRequestUntilReplacedAgain) {
    start();
    sim_->setDefault(kFailover, {.status = 202});
    sim_->setDefault("/outside/api", {.status = 200, .body = "hello"});

    for (int i = 0; i < 2; ++i) {
        const auto accepted = send({.method = "POST", .path = kFailover, .body = "not checked"});
        EXPECT_EQ(accepted.statusLine, "HTTP/1.1 202 Accepted");
        EXPECT_EQ(accepted.body, "");
        EXPECT_EQ(accepted.header("Content-Type"), "");
    }
    EXPECT_EQ(send({.path = "/outside/api"}).body, "hello");
}

TEST_F(PlainSimulator, DelayHoldsTheAnswerBack) {
    start();
    sim_->script(kUsersMe, {{.status = 200, .body = "{}", .delayMs = 300}});
    const auto began = std::chrono::steady_clock::now();
    const auto reply = send({.path = kUsersMe});
    EXPECT_EQ(reply.status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
}

TEST_F(PlainSimulator, AnswerWithItsOwnFramingIsSentAsGiven) {
    start();
    sim_->script(kUsersMe,
                 {{.status = 200, .headers = {{"Content-Length", "100"}}, .body = "short"},
                  {.status = 204, .headers = {{"Content-Encoding", "gzip"}}}});

    const auto truncated = send({.path = kUsersMe});
    EXPECT_EQ(truncated.status, 200);
    EXPECT_EQ(truncated.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(truncated.code);
    EXPECT_EQ(truncated.body, "short");

    const auto empty = send({.path = kUsersMe});
    EXPECT_EQ(empty.code, CURLE_OK) << curl_easy_strerror(empty.code);
    EXPECT_EQ(empty.statusLine, "HTTP/1.1 204 No Content");
    EXPECT_EQ(empty.header("Content-Encoding"), "gzip");
}

TEST(SimulatorStart, FailsOnAnUnusableCertificateOrABusyPort) {
    sim::SimulatorConfig missing;
    missing.tls = true;
    missing.certFile = "/nonexistent/server.pem";
    missing.keyFile = "/nonexistent/server-key.pem";
    EXPECT_FALSE(sim::MockStorageManager(missing).start());

    // A key that does not belong to the certificate.
    sim::SimulatorConfig mismatched = tlsConfig(pkis().trusted);
    mismatched.keyFile = pkis().untrusted.serverKey.string();
    EXPECT_FALSE(sim::MockStorageManager(mismatched).start());

    sim::MockStorageManager first;
    ASSERT_TRUE(first.start());
    EXPECT_EQ(first.baseUrl(), "http://127.0.0.1:" + std::to_string(first.port()));
    EXPECT_FALSE(sim::MockStorageManager().start(first.port()));
}

// ---- TLS: the generated authorities ----

struct TlsCase {
    const char* name;
    const TestPki& (*serverPki)();
    const char* host;
    CURLcode code;
};

class TlsVerification : public testing::TestWithParam<TlsCase> {};

TEST_P(TlsVerification, ClientTrustingTheTestCaAcceptsOnlyItsServerCertificate) {
    sim::MockStorageManager simulator(tlsConfig(GetParam().serverPki()));
    ASSERT_TRUE(simulator.start());
    const std::string base =
        std::string("https://") + GetParam().host + ":" + std::to_string(simulator.port());
    const auto reply = sendCall(base, pkis().trusted.caCert.string(), {.path = "/nowhere"});
    EXPECT_EQ(reply.code, GetParam().code) << curl_easy_strerror(reply.code);
    EXPECT_EQ(simulator.requests().size(), GetParam().code == CURLE_OK ? 1u : 0u);
    EXPECT_EQ(simulator.connectionCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVerification,
    testing::Values(TlsCase{"TrustedByName", [] -> const TestPki& { return pkis().trusted; },
                            "localhost", CURLE_OK},
                    TlsCase{"TrustedByAddress", [] -> const TestPki& { return pkis().trusted; },
                            "127.0.0.1", CURLE_OK},
                    TlsCase{"OtherAuthority", [] -> const TestPki& { return pkis().untrusted; },
                            "localhost", CURLE_PEER_FAILED_VERIFICATION},
                    TlsCase{"Expired", [] -> const TestPki& { return pkis().expired; }, "localhost",
                            CURLE_PEER_FAILED_VERIFICATION}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the mock-storage-manager program ----

const std::string kProgram = build_paths::program("mock-storage-manager").string();

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program running as a child, stopped with SIGTERM.
class RunningProgram {
  public:
    RunningProgram(const fs::path& dir, std::vector<std::string> args) : portFile_(dir / "port") {
        args.insert(args.begin(), {kProgram, "--port-file", portFile_.string()});
        child_ = std::make_unique<ChildProcess>(args);
        for (int i = 0; i < 1000 && !fs::exists(portFile_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        port_ = std::atoi(readFile(portFile_).c_str());
    }

    int port() const { return port_; }

    ProcessResult stop() {
        kill(child_->pid(), SIGTERM);
        return child_->wait();
    }

  private:
    fs::path portFile_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

TEST(MockStorageManagerProgram, ServesScriptedAnswersAndLogsEveryRequest) {
    TempDir dir;
    writeFile(dir.path() / "script.json", R"({
        "/api/2/users/me": [{"status": 503, "reason": "Try Later", "headers": {"Retry-After": "1"}}],
        "defaults": {"/api/infra_manager/v1/accounts:failover": {"status": 202, "body": {"queued": true}, "gzip": true}}
    })");
    RunningProgram program(dir.path(), {"--script", (dir.path() / "script.json").string(), "--log",
                                        (dir.path() / "requests.log").string(), "--tenant-id",
                                        "tenant-e2e", "--user", "operator"});
    ASSERT_GT(program.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(program.port());

    const auto busy = sendCall(base, "", {.path = kUsersMe, .basic = kOperator});
    EXPECT_EQ(busy.statusLine, "HTTP/1.1 503 Try Later");
    EXPECT_EQ(busy.header("Retry-After"), "1");
    const auto me = sendCall(base, "", {.path = kUsersMe, .basic = kOperator});
    EXPECT_EQ(me.jsonBody().value("tenant_id", ""), "tenant-e2e");
    EXPECT_EQ(sendCall(base, "", {.path = kUsersMe, .basic = {{"other", "s3cret"}}}).status, 401);
    const auto batch = sendCall(base, "", {.method = "POST", .path = kFailover, .body = "[1]"});
    EXPECT_EQ(batch.status, 202);
    EXPECT_EQ(gunzip(batch.body), R"({"queued":true})");

    const auto result = program.stop();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "listening on " + base + "\n");

    std::istringstream log(readFile(dir.path() / "requests.log"));
    std::vector<json> lines;
    for (std::string line; std::getline(log, line);) {
        lines.push_back(json::parse(line, nullptr, false));
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["method"], "GET");
    EXPECT_EQ(lines[0]["target"], kUsersMe);
    EXPECT_TRUE(lines[0]["headers"].is_array());
    EXPECT_NE(lines[0]["headers"].dump().find(R"(["Authorization","Basic b3BlcmF0b3I6czNjcmV0"])"),
              std::string::npos)
        << lines[0]["headers"].dump();
    EXPECT_EQ(lines[3]["method"], "POST");
    EXPECT_EQ(lines[3]["target"], kFailover);
    EXPECT_EQ(lines[3]["body"], "[1]");
}

TEST(MockStorageManagerProgram, ServesHttpsWithTheGivenCertificate) {
    TempDir dir;
    RunningProgram program(dir.path(),
                           {"--tls-cert", pkis().trusted.serverCert.string(), "--tls-key",
                            pkis().trusted.serverKey.string(), "--access-token", "tok-e2e"});
    ASSERT_GT(program.port(), 0);
    const std::string base = "https://localhost:" + std::to_string(program.port());

    const auto batch = sendCall(base, pkis().trusted.caCert.string(),
                                {.method = "POST",
                                 .path = kFallback,
                                 .headers = {"Authorization: Bearer tok-e2e"},
                                 .body = kAccounts});
    EXPECT_EQ(batch.code, CURLE_OK) << curl_easy_strerror(batch.code);
    EXPECT_EQ(batch.status, 200);

    const auto result = program.stop();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "listening on " + base + "\n");
}

struct BadInputCase {
    const char* name;
    std::vector<std::string> args;
    const char* script;  // written to DIR/script.json and passed with --script when set
    int status;
    const char* message;
};

class ProgramBadInput : public testing::TestWithParam<BadInputCase> {};

TEST_P(ProgramBadInput, EndsWithAStatusAndAMessage) {
    TempDir dir;
    std::vector<std::string> args{kProgram};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    if (GetParam().script != nullptr) {
        writeFile(dir.path() / "script.json", GetParam().script);
        args.insert(args.end(), {"--script", (dir.path() / "script.json").string()});
    }
    const auto result = runProcess(args);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramBadInput,
    testing::Values(
        BadInputCase{"UnknownOption", {"--prot", "1"}, nullptr, 2, "unknown option --prot"},
        BadInputCase{"BadPort", {"--port", "http"}, nullptr, 2, "invalid port \"http\""},
        BadInputCase{"CertificateWithoutKey",
                     {"--tls-cert", "x.pem"},
                     nullptr,
                     2,
                     "--tls-cert and --tls-key go together"},
        BadInputCase{"MisspeltAnswerMember",
                     {},
                     R"({"/api/2/users/me": [{"stauts": 500}]})",
                     1,
                     "/api/2/users/me: answer 1: unknown answer member \"stauts\""},
        BadInputCase{"NotJson", {}, "{", 1, "a script must be one JSON object"},
        BadInputCase{
            "PathWithoutSlash", {}, R"({"api/2/users/me": []})", 1, "paths begin with a slash"},
        BadInputCase{"MissingCertificate",
                     {"--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"},
                     nullptr,
                     1,
                     "cannot listen on 127.0.0.1:0 with certificate"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

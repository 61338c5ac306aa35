// The tool reads no environment variable: proxy settings and CA-bundle
// variables that point elsewhere change nothing about a run. A proxy that
// listens sees no connection, and a bundle named in the environment neither
// adds trust nor takes the system's trusted authorities away.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test-support/client-harness.h"
#include "tests/test-support/tool-run.h"

namespace fs = std::filesystem;
using tool_run::kFailoverPath;
using tool_run::ToolRun;

namespace {

// What the tool's result and the simulator saw, for comparing two runs.
struct Observed {
    ProcessResult result;
    std::vector<std::string> targets;
};

class EnvironmentTest : public tool_run::ToolRunTest {
  protected:
    void SetUp() override {
        ToolRunTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        auto other = createUntrustedTestPki(tool_->dir() / "other-ca");
        ASSERT_TRUE(other);
        otherCa_ = other->caCert;
    }

    // Proxies that would record any connection, and CA variables naming
    // caFile (and its directory).
    std::vector<std::string> hostileEnvironment(const RawHttpServer& proxy,
                                                const fs::path& caFile) const {
        const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
        return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                "http_proxy=" + proxyUrl,
                "https_proxy=" + proxyUrl,
                "HTTPS_PROXY=" + proxyUrl,
                "HTTP_PROXY=" + proxyUrl,
                "ALL_PROXY=" + proxyUrl,
                "all_proxy=" + proxyUrl,
                "NO_PROXY=",
                "no_proxy=",
                "CURL_CA_BUNDLE=" + caFile.string(),
                "SSL_CERT_FILE=" + caFile.string(),
                "SSL_CERT_DIR=" + caFile.parent_path().string(),
                "SSLKEYLOGFILE=" + (tool_->dir() / "keys.log").string()};
    }

    Observed runWith(const std::vector<std::string>& env, const fs::path& systemCa = {}) {
        tool_->sm().clearRequests();
        Observed seen;
        seen.result = runProcess(
            tool_->command(tool_->withLogin({"--failover", "--account", "a"}), systemCa), env);
        for (const auto& request : tool_->sm().requests()) {
            seen.targets.push_back(request.method + " " + request.target);
        }
        return seen;
    }

    fs::path otherCa_;
};

TEST_F(EnvironmentTest, ProxiesAndAnotherBundleChangeNothing) {
    RawHttpServer proxy({"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"});
    const Observed plain = runWith({"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    const Observed hostile = runWith(hostileEnvironment(proxy, otherCa_));
    EXPECT_EQ(plain.result.status, 0) << plain.result.err;
    EXPECT_EQ(hostile.result.status, plain.result.status) << hostile.result.err;
    EXPECT_EQ(hostile.result.out, plain.result.out);
    EXPECT_EQ(hostile.result.err, plain.result.err);
    EXPECT_EQ(hostile.targets, plain.targets);
    EXPECT_TRUE(proxy.requests().empty());
    // No key-log file is made where the environment asks for it.
    EXPECT_FALSE(fs::exists(tool_->dir() / "keys.log"));
}

TEST_F(EnvironmentTest, BundleInTheEnvironmentAddsNoTrust) {
    // The system trusts another authority only; the environment names the
    // simulator's own one. Both runs fail their four attempts, one after the
    // other (they share the instance lock), their waits of 1, 2, 4 and 8 s
    // recorded instead of waited.
    RawHttpServer proxy({"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"});
    const auto args = tool_->withLogin({"--failover", "--account", "a"});
    const tool_run::RecordedSleeps plainSleeps(tool_->dir() / "plain-sleeps.log");
    const tool_run::RecordedSleeps hostileSleeps(tool_->dir() / "hostile-sleeps.log");
    const ProcessResult plain = runProcess(tool_->command(args, otherCa_),
                                           plainSleeps.env({"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
    const ProcessResult hostile =
        runProcess(tool_->command(args, otherCa_),
                   hostileSleeps.env(hostileEnvironment(proxy, tool_->pki().caCert)));
    const std::vector<long long> retryWaits = {1000, 2000, 4000, 8000};
    EXPECT_EQ(plainSleeps.millis(), retryWaits);
    EXPECT_EQ(hostileSleeps.millis(), retryWaits);
    EXPECT_EQ(plain.status, 50);
    EXPECT_EQ(hostile.status, 50) << hostile.err;
    EXPECT_EQ(hostile.out, plain.out);
    EXPECT_EQ(hostile.err, plain.err);
    EXPECT_TRUE(tool_->sm().requests().empty());
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(EnvironmentTest, TracedRunIsTheSameWithAndWithoutTheVariables) {
    RawHttpServer proxy({"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"});
    tool_->sm().clearRequests();
    const auto traced = [&](const std::vector<std::string>& env) {
        return runProcess(tool_->command(tool_->withLogin({"-V", "--failover", "--account", "a"})),
                          env);
    };
    const ProcessResult plain = traced({"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    const ProcessResult hostile = traced(hostileEnvironment(proxy, otherCa_));
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(hostile.status, 0) << hostile.err;
    EXPECT_EQ(hostile.out, plain.out);
    EXPECT_EQ(hostile.err, plain.err);
    EXPECT_TRUE(proxy.requests().empty());
}

// --- TLS that no configuration file loosens ----------------------------------

// A TLS server that takes any key and signature (security level 0) and
// answers every request with 200 and "{}"; it counts the bytes of requests
// that reach it.
class PermissiveTlsServer {
  public:
    explicit PermissiveTlsServer(const TestPki& pki) : ctx_(SSL_CTX_new(TLS_server_method())) {
        SSL_CTX_set_security_level(ctx_.get(), 0);
        EXPECT_EQ(
            SSL_CTX_use_certificate_file(ctx_.get(), pki.serverCert.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), pki.serverKey.c_str(), SSL_FILETYPE_PEM),
                  1);
        acceptor_ = std::make_unique<LoopbackAcceptor>([this](int fd) { answer(fd); });
    }

    std::string url() const { return "https://localhost:" + std::to_string(acceptor_->port()); }
    std::size_t requestBytes() const { return requestBytes_; }

  private:
    struct CtxFree {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    void answer(int fd) {
        const std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) {
            return;
        }
        char buffer[4096];
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        requestBytes_ += n > 0 ? static_cast<std::size_t>(n) : 0;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl.get());
    }

    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    std::atomic<std::size_t> requestBytes_{0};
    std::unique_ptr<LoopbackAcceptor> acceptor_;  // last: it serves from the members above
};

struct ServerKeyCase {
    const char* name;
    TestPkiOptions options;
    int status;  // 0: accepted, 50: refused
};

void PrintTo(const ServerKeyCase& c, std::ostream* os) {
    *os << c.name;
}

class TlsFloorTest : public ::testing::TestWithParam<ServerKeyCase> {};

// An OpenSSL configuration file at security level 0 would let the tool accept
// a weak server key or signature and send the credentials to that server.
TEST_P(TlsFloorTest, OpensslConfigurationFromTheEnvironmentLowersNothing) {
    if (auto reason = tool_run::sandboxUnavailable()) {
        GTEST_SKIP() << *reason;
    }
    const ServerKeyCase& c = GetParam();
    ToolRun tool;
    tool.addAccount("a", false);
    const Result<TestPki> pki = createTestPki(tool.dir() / "server-pki", c.options);
    ASSERT_TRUE(pki) << pki.error().message();
    const fs::path weakConf = tool.dir() / "weak-openssl.cnf";
    tool_run::writeFile(weakConf,
                        "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                        "system_default = weak\n[weak]\n"
                        "CipherString = DEFAULT:@SECLEVEL=0\nMinProtocol = TLSv1\n");
    PermissiveTlsServer server(*pki);
    for (const std::string& conf : {std::string(), "OPENSSL_CONF=" + weakConf.string()}) {
        std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        if (!conf.empty()) {
            env.push_back(conf);
        }
        const ProcessResult r =
            runProcess(tool.command({"-s", server.url(), "-u", "operator", "-p",
                                     "operator-password", "--failover", "--account", "a"},
                                    pki->caCert),
                       tool.sleeps().env(env));
        EXPECT_EQ(r.status, c.status) << conf << "\n" << r.err;
        EXPECT_EQ(server.requestBytes() > 0, c.status == 0) << conf;
    }
}

INSTANTIATE_TEST_SUITE_P(ServerKeys, TlsFloorTest,
                         ::testing::Values(ServerKeyCase{"EcP256Sha256", {}, 0},
                                           ServerKeyCase{"Rsa1024", {.serverRsaBits = 1024}, 50},
                                           ServerKeyCase{
                                               "Sha1Signature", {.sha1Signature = true}, 50}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace

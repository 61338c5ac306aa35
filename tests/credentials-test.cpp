// No run of the shipped binary shows a credential: the password, the API
// client secret and the access token (long random ones, and ones full of
// characters that JSON, URLs and headers treat specially) are looked for, in
// their plain, base64, Basic, URL-encoded and JSON-escaped forms, on both
// streams of every scenario, successful or not, with and without -V.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "sim/mock-storage-manager.h"
#include "tests/test-support/client-harness.h"
#include "tests/test-support/tool-run.h"

using namespace std::chrono_literals;
using tool_run::kFailoverPath;
using tool_run::ToolRun;

namespace {

struct Secrets {
    std::string name;
    std::string password;
    std::string clientSecret;
    std::string accessToken;
};

void PrintTo(const Secrets& s, std::ostream* os) {
    *os << s.name;
}

std::string randomText(std::size_t length) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
    std::random_device device;
    std::mt19937_64 random(device());
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += kAlphabet[pick(random)];
    }
    return text;
}

std::string base64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string urlEncoded(const std::string& text, bool plusForBlank) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else if (c == ' ' && plusForBlank) {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

std::string jsonEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Every form in which a secret could leak, the long enough ones only.
std::vector<std::string> leakForms(const std::string& secret, const std::string& login) {
    std::vector<std::string> forms = {secret,
                                      base64(secret),
                                      base64(login + ":" + secret),
                                      urlEncoded(secret, false),
                                      urlEncoded(secret, true),
                                      jsonEscaped(secret)};
    // A part of it, in case it is cut or wrapped.
    forms.push_back(secret.substr(0, secret.size() / 2));
    return forms;
}

// The simulator's HTTP library percent-decodes received header values, so the
// token (sent as a raw header value) holds a "%" that starts no escape.
const std::vector<Secrets>& secretSets() {
    static const std::vector<Secrets> sets = {
        {"RandomLong", randomText(48), randomText(64), randomText(96)},
        {"SpecialCharacters", "pA\"ss\\w&o=r%d+:\xc3\xa9\xe2\x82\xac/?#[] x'<y>",
         "sE\"c\\r&e=t%2B+:\xc3\xbc\xe2\x80\xa8;,{}k3y",
         "tO\"k\\e&n=%g+:\xc3\xa4\xf0\x9f\x94\x91~!*"},
    };
    return sets;
}

struct Scenario {
    std::string name;
    std::function<void(sim::MockStorageManager&, const Secrets&)> arrange;
    int status;
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

sim::ScriptedAnswer answer(int status, std::string body) {
    sim::ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = {{"Content-Type", "application/json"}};
    return a;
}

// The secret as it stands in a JSON text written by the simulator.
std::string inJson(const std::string& text) {
    return jsonEscaped(text);
}

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> list = {
        {"Success", [](sim::MockStorageManager&, const Secrets&) {}, 0},
        {"UserRefused",
         [](sim::MockStorageManager& sm, const Secrets&) {
             sm.script("/api/2/users/me", {answer(401, R"({"error":{"reason":"Unauthorized"}})")});
         },
         50},
        {"RegistrationRefused",
         [](sim::MockStorageManager& sm, const Secrets&) {
             sm.script("/api/2/clients", {answer(400, R"({"error":{"message":"bad client"}})")});
         },
         50},
        {"RegistrationReplyNotJsonEchoesTheSecret",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             sm.script("/api/2/clients",
                       {answer(201, R"({"client_id":"c1","client_secret":")" +
                                        inJson(s.clientSecret) + R"(", "broken)")});
         },
         50},
        {"TokenRefused",
         [](sim::MockStorageManager& sm, const Secrets&) {
             sm.script("/api/2/idp/token", {answer(401, R"({"error":"invalid_client"})")});
         },
         50},
        {"TokenReplyNotJsonEchoesTheToken",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             sm.script("/api/2/idp/token",
                       {answer(200, "{\"access_token\" : \"" + inJson(s.accessToken) +
                                        "\",\n \"token_type\":\"bearer\" trailing")});
         },
         50},
        {"BatchRefusedEchoesTheToken",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             sm.script(kFailoverPath, {answer(403, R"({"access_token":")" + inJson(s.accessToken) +
                                                       R"(","client_secret":")" +
                                                       inJson(s.clientSecret) + R"("})")});
         },
         50},
        {"TooManyRequestsEchoesTheToken",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             sm.script(kFailoverPath,
                       {answer(429, R"({"Access_Token": ")" + inJson(s.accessToken) + R"("})")});
         },
         110},
        // Servers that echo a credential back, in the places a refusal shows.
        {"UserRefusedEchoesThePassword",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             sim::ScriptedAnswer refused =
                 answer(401, R"({"error":{"message":"wrong password )" + inJson(s.password) +
                                 R"( for operator"}})");
             refused.reason = "Wrong password " + s.password;
             sm.script("/api/2/users/me", {refused});
         },
         50},
        {"RegistrationRefusedEchoesBasicAndPercentEncodedPassword",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             sm.script(
                 "/api/2/clients",
                 {answer(400, R"({"error":{"message":"Basic )" + base64("operator:" + s.password) +
                                  " /login?pw=" + urlEncoded(s.password, true) + R"("}})")});
         },
         50},
        {"TokenRefusedEchoesTheSecretInItsStatusText",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             sim::ScriptedAnswer refused = answer(401, "{}");
             refused.reason = "Bad secret " + s.clientSecret;
             sm.script("/api/2/idp/token", {refused});
         },
         50},
        {"TokenReplyEchoesTheSecretInOtherMembers",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             sm.script("/api/2/idp/token",
                       {answer(200, R"({"error":"invalid_client","error_description":"secret )" +
                                        inJson(s.clientSecret) + R"( refused","secret":")" +
                                        inJson(s.clientSecret) + R"("})")});
         },
         50},
        {"BatchUnauthorizedEchoesTheToken",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             sm.script(kFailoverPath,
                       {answer(401, R"({"error":{"message":"token )" + inJson(s.accessToken) +
                                        R"( has expired"}})")});
         },
         50},
        {"TooManyRequestsEchoesTheTokenAsText",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             sm.script(kFailoverPath, {answer(429, "slow down, " + s.accessToken + "\n")});
         },
         110},
        {"BatchReplyNotJsonEchoesTheSecret",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             sm.script(kFailoverPath,
                       {answer(200, R"([{"client_secret":")" + inJson(s.clientSecret) + R"("}])")});
         },
         50},
    };
    return list;
}

class CredentialTest : public ::testing::TestWithParam<std::tuple<Secrets, Scenario, bool>> {
  protected:
    void SetUp() override {
        if (auto reason = tool_run::sandboxUnavailable()) {
            GTEST_SKIP() << *reason;
        }
    }
};

TEST_P(CredentialTest, NoStreamShowsAnyFormOfAnySecret) {
    const auto& [secrets, scenario, trace] = GetParam();
    sim::SimulatorConfig config = tool_run::withCredentials("operator", secrets.password);
    config.clientId = "client-0001";
    config.clientSecret = secrets.clientSecret;
    config.accessToken = secrets.accessToken;
    ToolRun tool(config);
    tool.addAccount("a", false);
    scenario.arrange(tool.sm(), secrets);
    std::vector<std::string> args = {"--failover", "--account", "a"};
    if (trace) {
        args.insert(args.begin(), "-V");
    }
    const ProcessResult r = tool.run(args);
    EXPECT_EQ(r.status, scenario.status) << r.err;
    if (scenario.status == 0) {
        // The credentials really went out: the simulator accepted each of them.
        EXPECT_EQ(tool.sm().requestsTo(kFailoverPath).size(), 1u);
    }
    if (trace) {
        EXPECT_NE(r.err.find("[REDACTED]"), std::string::npos) << r.err;
    }
    const std::vector<std::pair<std::string, std::string>> checks = {
        {"password", secrets.password},
        {"client secret", secrets.clientSecret},
        {"access token", secrets.accessToken}};
    for (const auto& [what, secret] : checks) {
        const std::string login = what == "password" ? "operator" : "client-0001";
        for (const std::string& form : leakForms(secret, login)) {
            EXPECT_EQ(r.out.find(form), std::string::npos) << what << " as " << form;
            EXPECT_EQ(r.err.find(form), std::string::npos) << what << " as " << form << "\n"
                                                           << r.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, CredentialTest,
                         ::testing::Combine(::testing::ValuesIn(secretSets()),
                                            ::testing::ValuesIn(scenarios()), ::testing::Bool()),
                         [](const auto& tc) {
                             return std::get<0>(tc.param).name + "_" + std::get<1>(tc.param).name +
                                    (std::get<2>(tc.param) ? "_Traced" : "_Quiet");
                         });

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// --- Token replies that are not JSON -------------------------------------------

struct NonJsonTokenCase {
    std::string name;
    std::string contentType;
    std::string body;  // "%T%" is the access token
};

void PrintTo(const NonJsonTokenCase& c, std::ostream* os) {
    *os << c.name;
}

class NonJsonTokenReplyTest
    : public ::testing::TestWithParam<std::tuple<NonJsonTokenCase, std::string, bool>> {
  protected:
    void SetUp() override {
        if (auto reason = tool_run::sandboxUnavailable()) {
            GTEST_SKIP() << *reason;
        }
    }
};

// The reply cannot be decoded and is shown in the message (and with -V in the
// trace): its token must not be.
TEST_P(NonJsonTokenReplyTest, ShowsNoByteOfTheToken) {
    const auto& [c, token, trace] = GetParam();
    ToolRun tool;
    tool.addAccount("a", false);
    sim::ScriptedAnswer reply = answer(200, c.body);
    reply.body.replace(reply.body.find("%T%"), 3, token);
    reply.headers = {{"Content-Type", c.contentType}};
    tool.sm().script("/api/2/idp/token", {reply});
    std::vector<std::string> args = {"--failover", "--account", "a"};
    if (trace) {
        args.insert(args.begin(), "-V");
    }
    const ProcessResult r = tool.run(args);
    EXPECT_EQ(r.status, 50) << r.err;
    EXPECT_NE(r.err.find(" returned not a valid json: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("access_token" + std::string(c.contentType == "text/html" ? ": " : "=") +
                         "[REDACTED]"),
              std::string::npos)
        << r.err;
    // No piece of the token of 4 bytes or more.
    for (std::size_t at = 0; at + 4 <= token.size(); ++at) {
        const std::string piece = token.substr(at, 4);
        EXPECT_EQ(r.out.find(piece), std::string::npos) << piece;
        EXPECT_EQ(r.err.find(piece), std::string::npos) << piece << "\n" << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NonJsonTokenReplyTest,
    ::testing::Combine(
        ::testing::Values(NonJsonTokenCase{"FormEncoded", "application/x-www-form-urlencoded",
                                           "access_token=%T%&token_type=bearer&expires_in=3600"},
                          NonJsonTokenCase{"HtmlPage", "text/html",
                                           "<html><body>\n<p>access_token: %T%</p>\n<p>token_type: "
                                           "bearer</p>\n</body></html>\n"}),
        ::testing::Values(std::string("AcCeSs-77bb99"), randomText(48)), ::testing::Bool()),
    [](const auto& tc) {
        return std::get<0>(tc.param).name + (std::get<1>(tc.param).size() > 20 ? "_Long" : "") +
               (std::get<2>(tc.param) ? "_Traced" : "_Quiet");
    });

// --- One-letter credentials ----------------------------------------------------

struct ShortCredentialCase {
    std::string name;
    std::string password;
    std::string accessToken;
    std::string path;
    sim::ScriptedAnswer reply;
    std::string errStart;  // "%URL%" is the simulator
    std::string errEnd;
};

void PrintTo(const ShortCredentialCase& c, std::ostream* os) {
    *os << c.name;
}

class ShortCredentialTest : public ::testing::TestWithParam<ShortCredentialCase> {
  protected:
    void SetUp() override {
        if (auto reason = tool_run::sandboxUnavailable()) {
            GTEST_SKIP() << *reason;
        }
    }
};

// Messages keep their wording ("not a valid ..."); only what came from the
// service is masked.
TEST_P(ShortCredentialTest, MessagesKeepTheirWording) {
    const ShortCredentialCase& c = GetParam();
    sim::SimulatorConfig config = tool_run::withCredentials("operator", c.password);
    config.accessToken = c.accessToken;
    ToolRun tool(config);
    tool.addAccount("a", false);
    tool.sm().script(c.path, {c.reply});
    const ProcessResult r = tool.run({"--failover", "--account", "a"});
    EXPECT_EQ(r.status, 50) << r.err;
    EXPECT_TRUE(r.err.starts_with(replaceAll(c.errStart, "%URL%", tool.sm().baseUrl()))) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.errEnd)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ShortCredentialTest,
    ::testing::Values(
        ShortCredentialCase{"PasswordOnTheFirstCall", "a", "access-token-0001", "/api/2/users/me",
                            answer(200, "not json"),
                            "GET '%URL%/api/2/users/me' returned not a valid json: status=200, "
                            "err=invalid JSON at byte 1: ",
                            "\nresponse:\nnot json\n"},
        ShortCredentialCase{
            "TokenOnTheBatch", "operator-password", "a", kFailoverPath, answer(200, "not json"),
            "POST '%URL%" + kFailoverPath + "' return not a valid json: invalid JSON at byte 1: ",
            "\nresponse:\nnot json\n"},
        ShortCredentialCase{"TokenEchoedInAPage", "operator-password", "a", kFailoverPath,
                            answer(502, "<p>a</p>"),
                            "not a valid error response: <p>[REDACTED]</p>\n",
                            "not a valid error response: <p>[REDACTED]</p>\n"}),
    [](const auto& tc) { return tc.param.name; });

// The password as user info of a URI holds it: escaped where the URI grammar
// needs it, so that the URI parses.
std::string urlPassword(const std::string& password) {
    return urlEncoded(password, false);
}

// --- The process listing -------------------------------------------------------

struct PasswordForm {
    std::string name;
    // "%PW%" stands for the password, "%UPW%" for it escaped as URI user info,
    // "%PORT%" for the simulator's port.
    std::vector<std::string> args;
};

void PrintTo(const PasswordForm& f, std::ostream* os) {
    *os << f.name;
}

class ProcessListingTest : public ::testing::TestWithParam<PasswordForm> {
  protected:
    void SetUp() override {
        if (auto reason = tool_run::sandboxUnavailable()) {
            GTEST_SKIP() << *reason;
        }
    }
};

TEST_P(ProcessListingTest, ShowsNoPasswordWhileTheRunIsUnderWay) {
    const std::string password = secretSets()[1].password;
    ToolRun tool(tool_run::withCredentials("operator", password));
    tool.addAccount("a", false);
    sim::ScriptedAnswer slow;
    slow.delayMs = 3000;
    slow.body = R"({"tenant_id":"t"})";
    tool.sm().script("/api/2/users/me", {slow});
    std::vector<std::string> args = {"-s", tool.sm().baseUrl(), "-u", "operator"};
    for (std::string arg : GetParam().args) {
        arg = replaceAll(
            replaceAll(replaceAll(arg, "%UPW%", urlPassword(password)), "%PW%", password), "%PORT%",
            std::to_string(tool.sm().port()));
        args.push_back(arg);
    }
    args.insert(args.end(), {"--failover", "--account", "a"});
    ChildProcess run(tool.command(args));
    // The tool is waiting for its first reply once the request has arrived.
    for (int i = 0; i < 200 && tool.sm().requestsTo("/api/2/users/me").empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(tool.sm().requestsTo("/api/2/users/me").empty());
    std::ifstream in("/proc/" + std::to_string(run.pid()) + "/cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(cmdline.find("operator"), std::string::npos);
    for (const std::string& form : leakForms(password, "operator")) {
        EXPECT_EQ(cmdline.find(form), std::string::npos) << form;
    }
    EXPECT_EQ(cmdline.find(urlPassword(password)), std::string::npos);
    kill(run.pid(), SIGKILL);
    run.wait();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ProcessListingTest,
    ::testing::Values(PasswordForm{"ShortOption", {"-p", "%PW%"}},
                      PasswordForm{"LongOptionAttached", {"--password=%PW%"}},
                      PasswordForm{"GivenTwice", {"-p", "%PW%", "-password=%PW%"}},
                      PasswordForm{"UserInfoOfTheUri",
                                   {"-p", "%PW%", "-s", "https://operator:%UPW%@localhost:%PORT%"}},
                      PasswordForm{"UserInfoOfTheUriAttached",
                                   {"-p", "%PW%",
                                    "--storage-manager=https://operator:%UPW%@localhost:%PORT%"}}),
    [](const auto& tc) { return tc.param.name; });

// --- URIs that must connect nowhere ----------------------------------------------

// Reads where the process is blocked: true while it sleeps (the retry waits).
bool isSleeping(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    in >> number;
    return number == 35 || number == 230;  // nanosleep, clock_nanosleep (x86-64)
}

struct UriCase {
    std::string name;
    std::string uri;      // "%P%": the simulator's port, "%PW%": the password
    bool hostless;        // parsed without a host: four attempts, 15 s of waits
    std::string message;  // the last line on standard error ("%P%" as above)
};

// Each URI is used by a run of its own, all at once, each with its own gateway and
// a simulator on the port the URI names, which must see no connection. The runs
// record their waits between attempts instead of waiting them; a URI without a
// host is also given a run that really waits, to read its command line while
// it sleeps. A name
// "api" resolves to a second listener on port 80, where a lenient reading of
// "http:///api/..." would have connected.
TEST(UnusableUriTest, FailsWithoutConnectingAnywhereAndShowsNoPassword) {
    if (auto reason = tool_run::sandboxUnavailable()) {
        GTEST_SKIP() << *reason;
    }
    const std::string password = secretSets()[1].password;
    const std::string random = secretSets()[0].password;
    const std::string masked = "[REDACTED]";
    const std::string parseError = "http.NewRequest() failed: cannot parse the URL ";
    const std::vector<UriCase> cases = {
        {"Unparsable", "http://127.0.0.1:abc", false,
         parseError + "\"http://127.0.0.1:abc/api/2/users/me\": the port is not a number from 0 "
                      "to 65535"},
        {"UnclosedBracket", "http://[::1", false,
         parseError + "\"http://[::1/api/2/users/me\": the host in brackets has no closing "
                      "bracket"},
        {"PasswordThatBreaksTheUri", "http://operator:%PW%@127.0.0.1:%P%", false, ""},
        {"PasswordAndBadPort", "http://operator:" + random + "@127.0.0.1:%P%x", false,
         parseError + "\"http://operator:" + masked +
             "@127.0.0.1:%P%x/api/2/users/me\": the port is not a number from 0 to 65535"},
        {"Empty", "http://", true,
         "GET 'http:///api/2/users/me' failed: Get \"http:///api/2/users/me\": the URL has no "
         "host"},
        {"OneSlash", "http:/127.0.0.1:%P%", true,
         "GET 'http:/127.0.0.1:%P%/api/2/users/me' failed: Get "
         "\"http:/127.0.0.1:%P%/api/2/users/me\": the URL has no host"},
        {"ThreeSlashes", "http:///127.0.0.1:%P%", true,
         "GET 'http:///127.0.0.1:%P%/api/2/users/me' failed: Get "
         "\"http:///127.0.0.1:%P%/api/2/users/me\": the URL has no host"},
        {"PasswordOneSlash", "http:/operator:" + random + "@127.0.0.1:%P%", true,
         "GET 'http:/operator:" + masked +
             "@127.0.0.1:%P%/api/2/users/me' failed: Get "
             "\"http:/operator:" +
             masked + "@127.0.0.1:%P%/api/2/users/me\": the URL has no host"},
        {"PasswordThreeSlashes", "http:///operator:" + random + "@127.0.0.1:%P%", true,
         "GET 'http:///operator:" + masked +
             "@127.0.0.1:%P%/api/2/users/me' failed: Get "
             "\"http:///operator:" +
             masked +
             "@127.0.0.1:%P%/api/2/users/me\": the URL has no "
             "host"},
    };
    sim::MockStorageManager api;
    const bool apiListens = api.start(80);
    // A run of the tool for case c on a gateway and simulator of its own.
    const auto startRun = [&](const UriCase& c, const std::string& instance, bool realSleeps) {
        auto tool =
            std::make_unique<ToolRun>(tool_run::withCredentials("operator", random), instance);
        tool->addAccount("a", false);
        tool->setHosts("127.0.0.1 localhost api\n");
        const std::string uri = replaceAll(
            replaceAll(c.uri, "%P%", std::to_string(tool->sm().port())), "%PW%", password);
        auto run = std::make_unique<ChildProcess>(
            tool->command(
                {"-V", "-s", uri, "-u", "operator", "-p", random, "--failover", "--account", "a"}),
            realSleeps ? std::vector<std::string>{} : tool->sleeps().env());
        return std::make_pair(std::move(tool), std::move(run));
    };
    // While the runs without a host really wait between attempts, their
    // command lines show no password; each is ended once seen asleep.
    for (const UriCase& c : cases) {
        if (!c.hostless) {
            continue;
        }
        auto [tool, run] = startRun(c, "-" + c.name + "-asleep", true);
        for (int poll = 0; poll < 500 && !isSleeping(run->pid()); ++poll) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(isSleeping(run->pid())) << c.name;
        std::ifstream in("/proc/" + std::to_string(run->pid()) + "/cmdline", std::ios::binary);
        const std::string cmdline(std::istreambuf_iterator<char>(in), {});
        EXPECT_NE(cmdline.find("operator"), std::string::npos) << c.name;
        EXPECT_EQ(cmdline.find(random), std::string::npos) << c.name << ": " << cmdline;
        kill(run->pid(), SIGKILL);
        run->wait();
        EXPECT_EQ(tool->sm().connectionCount(), 0) << c.name;
    }
    // The runs to their end, with their waits recorded instead of waited.
    std::vector<std::unique_ptr<ToolRun>> tools;
    std::vector<std::unique_ptr<ChildProcess>> runs;
    const auto started = std::chrono::steady_clock::now();
    for (const UriCase& c : cases) {
        auto [tool, run] = startRun(c, "-" + c.name, false);
        tools.push_back(std::move(tool));
        runs.push_back(std::move(run));
    }
    // The unparsable ones end first: wait for them before the others.
    for (const bool hostless : {false, true}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const UriCase& c = cases[i];
            if (c.hostless != hostless) {
                continue;
            }
            const ProcessResult r = runs[i]->wait();
            const auto elapsed = std::chrono::steady_clock::now() - started;
            SCOPED_TRACE(c.name + "\n" + r.err);
            EXPECT_EQ(r.status, 50);
            EXPECT_EQ(r.out, "Processing single account: a\n");
            const std::vector<std::string> err = lines(r.err);
            ASSERT_FALSE(err.empty());
            if (!c.message.empty()) {
                EXPECT_EQ(err.back(),
                          replaceAll(c.message, "%P%", std::to_string(tools[i]->sm().port())));
            } else {
                EXPECT_TRUE(err.back().starts_with(parseError + "\"http://operator:" + masked +
                                                   "@127.0.0.1:"))
                    << err.back();
            }
            EXPECT_EQ(countLinesStartingWith(r.err, "Retrying in "), hostless ? 4 : 0);
            const std::vector<long long> waits =
                hostless ? std::vector<long long>{1000, 2000, 4000, 8000}
                         : std::vector<long long>{};
            EXPECT_EQ(tools[i]->sleeps().millis(), waits);
            if (!hostless) {
                EXPECT_LT(elapsed, 10s);
            }
            EXPECT_EQ(tools[i]->sm().connectionCount(), 0);
            for (const std::string& secret : {password, random}) {
                for (const std::string& form : leakForms(secret, "operator")) {
                    EXPECT_EQ(r.err.find(form), std::string::npos) << form;
                }
            }
        }
    }
    if (apiListens) {
        EXPECT_EQ(api.connectionCount(), 0);
        api.stop();
    }
}

// A base path under an IPv6 literal, with the password also in the URI's user
// info: every call goes there, and the password shows nowhere.
TEST(UsableUriTest, Ipv6LiteralWithBasePathAndUserInfoWorks) {
    if (auto reason = tool_run::sandboxUnavailable()) {
        GTEST_SKIP() << *reason;
    }
    const Secrets& secrets = secretSets()[0];
    sim::SimulatorConfig config = tool_run::withCredentials("operator", secrets.password);
    config.bindAddress = "::1";
    ToolRun tool(config);
    tool.addAccount("a", false);
    sim::ScriptedAnswer me = answer(200, R"({"tenant_id":"t"})");
    me.delayMs = 1500;
    tool.sm().setDefault("/sm/api/2/users/me", me);
    tool.sm().setDefault("/sm/api/2/clients", answer(201, R"({"client_id":"c1","client_secret":")" +
                                                              secrets.clientSecret + "\"}"));
    tool.sm().setDefault(
        "/sm/api/2/idp/token",
        answer(200, R"({"access_token":")" + secrets.accessToken + R"(","token_type":"bearer"})"));
    tool.sm().setDefault("/sm" + kFailoverPath, answer(200, "{}"));
    const std::string uri = "https://operator:" + secrets.password +
                            "@[::1]:" + std::to_string(tool.sm().port()) + "/sm";
    ChildProcess run(tool.command({"-V", "-s", uri, "-u", "operator", "-p", secrets.password,
                                   "--failover", "--account", "a"}));
    for (int i = 0; i < 300 && tool.sm().requests().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::ifstream in("/proc/" + std::to_string(run.pid()) + "/cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(cmdline.find("@[::1]:"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find(secrets.password), std::string::npos) << cmdline;
    const ProcessResult r = run.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Processing single account: a\n\nOperation completed successfully\n");
    std::vector<std::string> targets;
    for (const auto& request : tool.sm().requests()) {
        targets.push_back(request.target);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/sm/api/2/users/me", "/sm/api/2/clients",
                                                 "/sm/api/2/idp/token", "/sm" + kFailoverPath}));
    EXPECT_EQ(tool.sm().requests()[0].header("Authorization"),
              "Basic " + base64("operator:" + secrets.password));
    EXPECT_NE(r.err.find("[REDACTED]"), std::string::npos);
    for (const std::string& secret :
         {secrets.password, secrets.clientSecret, secrets.accessToken}) {
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    }
}

}  // namespace

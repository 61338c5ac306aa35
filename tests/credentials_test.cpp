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
#include <vector>

#include <openssl/evp.h>

#include "sim/mock_storage_manager.h"
#include "tests/test_support/tool_run.h"

using namespace std::chrono_literals;
using tool_run::kFailoverPath;
using tool_run::ToolRun;

namespace {

// One full set of credentials for a run. The name goes into generated test names, so it must be
// unique and hold only letters, digits and underscores.
struct Secrets {
    std::string name;
    std::string password;
    std::string clientSecret;
    std::string accessToken;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Secrets. It prints the name alone, which keeps the secret values out of test listings and
// parameter dumps.
void PrintTo(const Secrets& s, std::ostream* os) {
    *os << s.name;
}

// Draws each character independently from 66 characters that need no escaping in a URL or in JSON.
// For such a text the plain, URL-encoded and JSON-escaped forms in leakForms are therefore
// identical.
std::string randomText(std::size_t length) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
    std::random_device device;
    std::mt19937_64 random(device());
    // The upper bound is inclusive, hence the minus one: indexes run from 0 to 65.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += kAlphabet[pick(random)];
    }
    return text;
}

std::string base64(const std::string& data) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes and then a
    // terminating NUL, which needs the extra byte. For 48 bytes that is 4 * 16 + 1 = 65.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    // The returned length leaves out the NUL, so this cuts it off; otherwise the form would never
    // be found in a stream.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Percent-encodes all but the unreserved characters, byte by byte, so a two-byte UTF-8 letter
// becomes two escapes. With plusForBlank a blank becomes "+", as in form data, and otherwise
// "%20".
std::string urlEncoded(const std::string& text, bool plusForBlank) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // A plain char may be negative for bytes from 0x80 up, which isalnum does not accept and
        // which would give a negative table index below.
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else if (c == ' ' && plusForBlank) {
            out += '+';
        } else {
            out += '%';
            // High half first, then low half: byte 0xC3 gives index 12 and then 3, so "%C3". The
            // digits are upper case, and only that spelling is searched for.
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

// Escapes quotes and backslashes and passes everything else on unchanged, UTF-8 bytes included.
// That is enough for the secret sets below, which hold no control characters.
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
    // The login matters only for the Basic form, the base64 of login, colon and secret. Base64
    // works in groups of three bytes, so a prefix of another length shifts the groups and hides
    // the secret's own base64; hence both are listed. Forms that coincide are simply searched for
    // twice.
    std::vector<std::string> forms = {secret,
                                      base64(secret),
                                      base64(login + ":" + secret),
                                      urlEncoded(secret, false),
                                      urlEncoded(secret, true),
                                      jsonEscaped(secret)};
    // A part of it, in case it is cut or wrapped.
    forms.push_back(secret.substr(0, secret.size() / 2));
    // No form may be empty, because find reports an empty text at position 0 of any stream and the
    // check would fail. A secret therefore needs at least two characters, so that its first half
    // has one.
    return forms;
}

// The simulator's HTTP library percent-decodes received header values, so the
// token (sent as a raw header value) holds a "%" that starts no escape.
const std::vector<Secrets>& secretSets() {
    // Built once per process, so every test in it sees the same random values. ProcessListingTest
    // takes the second set by its index, so the order counts. In the literals a \x escape swallows
    // all hex digits that follow, so the next character must not be one.
    static const std::vector<Secrets> sets = {
        {"RandomLong", randomText(48), randomText(64), randomText(96)},
        {"SpecialCharacters", "pA\"ss\\w&o=r%d+:\xc3\xa9\xe2\x82\xac/?#[] x'<y>",
         "sE\"c\\r&e=t%2B+:\xc3\xbc\xe2\x80\xa8;,{}k3y",
         "tO\"k\\e&n=%g+:\xc3\xa4\xf0\x9f\x94\x91~!*"},
    };
    return sets;
}

// One course of a run: what the simulator is told to answer, and the exit status the tool must end
// with.
struct Scenario {
    std::string name;
    // Called after the simulator exists and before the tool starts. It gets the secrets as an
    // argument, so the same scenario serves every secret set.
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
    // The scenarios break the run at successive requests: user lookup, client registration, token,
    // batch. Several put a secret into the reply itself, because an error message or trace that
    // quotes the reply is a likely place for it to show.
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
             // The body stops inside a string that is never closed, so it cannot be parsed as
             // JSON, while the client secret before it is complete. Masking that works on parsed
             // fields alone would miss it.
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
             // A bare word stands where the closing brace belongs, so this does not parse either.
             // The blanks around the colon and the line break vary the layout around the token.
             sm.script("/api/2/idp/token",
                       {answer(200, "{\"access_token\" : \"" + inJson(s.accessToken) +
                                        "\",\n \"token_type\":\"bearer\" trailing")});
         },
         50},
        {"BatchRefusedEchoesTheToken",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             // Well-formed JSON this time, with two secrets in one reply, so masking only the
             // first one found is not enough.
             sm.script(kFailoverPath, {answer(403, R"({"access_token":")" + inJson(s.accessToken) +
                                                       R"(","client_secret":")" +
                                                       inJson(s.clientSecret) + R"("})")});
         },
         50},
        {"TooManyRequestsEchoesTheToken",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             // The key is written with capitals and followed by a blank, so an exact search for
             // the lower-case key would not find this token. Status 429 has its own exit status,
             // 110.
             sm.script(kFailoverPath,
                       {answer(429, R"({"Access_Token": ")" + inJson(s.accessToken) + R"("})")});
         },
         110},
        {"BatchReplyNotJsonEchoesTheSecret",
         [](sim::MockStorageManager& sm, const Secrets& s) {
             // The body is a complete JSON array whose one object holds the client secret. The
             // tool is expected to end with 50 although the HTTP status is 200.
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
        // Skipping in SetUp keeps the test body from running, so a machine without the sandbox
        // reports a skip and its reason instead of failures.
        if (auto reason = tool_run::sandboxUnavailable()) {
            GTEST_SKIP() << *reason;
        }
    }
};

// Gives one secret set to both sides, lets the scenario script the simulator, runs the tool to its
// end and searches both output streams for each form of each secret.
TEST_P(CredentialTest, NoStreamShowsAnyFormOfAnySecret) {
    const auto& [secrets, scenario, trace] = GetParam();
    sim::SimulatorConfig config = tool_run::withCredentials("operator", secrets.password);
    config.clientId = "client-0001";
    config.clientSecret = secrets.clientSecret;
    config.accessToken = secrets.accessToken;
    ToolRun tool(config);
    tool.addAccount("a", false);
    // Has to come before the run, since the answers are consulted as the requests arrive.
    scenario.arrange(tool.sm(), secrets);
    std::vector<std::string> args = {"--failover", "--account", "a"};
    if (trace) {
        args.insert(args.begin(), "-V");
    }
    const ProcessResult r = tool.run(args);
    // The exit status proves that the run took the intended course; a run that broke off earlier
    // would show no secret either.
    EXPECT_EQ(r.status, scenario.status) << r.err;
    if (scenario.status == 0) {
        // The credentials really went out: the simulator accepted each of them.
        EXPECT_EQ(tool.sm().requestsTo(kFailoverPath).size(), 1u);
    }
    if (trace) {
        // A traced run must contain the mask. Without this check a tool that traced nothing at all
        // would pass the searches below.
        EXPECT_NE(r.err.find("[REDACTED]"), std::string::npos) << r.err;
    }
    const std::vector<std::pair<std::string, std::string>> checks = {
        {"password", secrets.password},
        {"client secret", secrets.clientSecret},
        {"access token", secrets.accessToken}};
    for (const auto& [what, secret] : checks) {
        // The password goes with the user name, the client secret with the client id. The access
        // token has no login of its own; its Basic form is just one more text to search for.
        const std::string login = what == "password" ? "operator" : "client-0001";
        for (const std::string& form : leakForms(secret, login)) {
            EXPECT_EQ(r.out.find(form), std::string::npos) << what << " as " << form;
            EXPECT_EQ(r.err.find(form), std::string::npos) << what << " as " << form << "\n"
                                                           << r.err;
        }
    }
}

// Two sets, nine scenarios and two trace settings make 36 tests, with names such as
// RandomLong_Success_Quiet.
INSTANTIATE_TEST_SUITE_P(Runs, CredentialTest,
                         ::testing::Combine(::testing::ValuesIn(secretSets()),
                                            ::testing::ValuesIn(scenarios()), ::testing::Bool()),
                         [](const auto& tc) {
                             return std::get<0>(tc.param).name + "_" + std::get<1>(tc.param).name +
                                    (std::get<2>(tc.param) ? "_Traced" : "_Quiet");
                         });

// --- The process listing -------------------------------------------------------

struct PasswordForm {
    std::string name;
    std::vector<std::string> args;  // "%PW%" stands for the password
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

// Starts the tool without waiting for it, holds it at its first request by a delayed answer, and
// meanwhile reads its argument list from /proc as another user of the machine could.
TEST_P(ProcessListingTest, ShowsNoPasswordWhileTheRunIsUnderWay) {
    const std::string password = secretSets()[1].password;
    ToolRun tool(tool_run::withCredentials("operator", password));
    tool.addAccount("a", false);
    sim::ScriptedAnswer slow;
    // Keeps the process alive and waiting while its listing is read; the answer's content is of no
    // further use, as the process is killed.
    slow.delayMs = 3000;
    slow.body = R"({"tenant_id":"t"})";
    tool.sm().script("/api/2/users/me", {slow});
    std::vector<std::string> args = {"-s", tool.sm().baseUrl(), "-u", "operator"};
    for (const std::string& arg : GetParam().args) {
        const auto at = arg.find("%PW%");
        // Keeps what stands before the placeholder and drops what follows, so the placeholder must
        // come last. In "--password=%PW%" it is found at 11, which gives "--password=" plus the
        // password; "-p" is passed on unchanged.
        args.push_back(at == std::string::npos ? arg : arg.substr(0, at) + password);
    }
    args.insert(args.end(), {"--failover", "--account", "a"});
    ChildProcess run(tool.command(args));
    // The tool is waiting for its first reply once the request has arrived.
    for (int i = 0; i < 200 && tool.sm().requestsTo("/api/2/users/me").empty(); ++i) {
        // Up to 200 waits of 20 ms, so about four seconds for the tool to start and send its first
        // request.
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(tool.sm().requestsTo("/api/2/users/me").empty());
    // The kernel separates the arguments by NUL bytes. They stay in the string, and find searches
    // across them.
    std::ifstream in("/proc/" + std::to_string(run.pid()) + "/cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    // Shows that a real argument list was read; the listing of a process that has ended is empty
    // and would pass every search below.
    EXPECT_NE(cmdline.find("operator"), std::string::npos);
    for (const std::string& form : leakForms(password, "operator")) {
        EXPECT_EQ(cmdline.find(form), std::string::npos) << form;
    }
    // There is no need to sit out the delayed answer. The wait collects the killed child.
    kill(run.pid(), SIGKILL);
    run.wait();
}

// The last form gives the password twice, in two spellings, so blanking only one occurrence would
// fail.
INSTANTIATE_TEST_SUITE_P(Forms, ProcessListingTest,
                         ::testing::Values(PasswordForm{"ShortOption", {"-p", "%PW%"}},
                                           PasswordForm{"LongOptionAttached", {"--password=%PW%"}},
                                           PasswordForm{"GivenTwice",
                                                        {"-p", "%PW%", "-password=%PW%"}}),
                         [](const auto& tc) { return tc.param.name; });

}  // namespace

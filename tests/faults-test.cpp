// The shipped binary under faults: broken replies and connections from Storage
// Manager, unreadable gateway files, a state file that stays busy, and runs
// started at once. Each scenario must end with its documented status and
// message, and nothing may be lost or half done.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/norvane-ulvo-failover/failover-req.h"
#include "sim/answer-wire.h"
#include "tests/test-support/client-harness.h"
#include "tests/test-support/lock-holder.h"
#include "tests/test-support/tool-run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tool_run::kFailoverPath;
using tool_run::ToolRun;
using tool_run::writeFile;

namespace {

const std::string kUserPath = "/api/2/users/me";
const std::string kTokenPath = "/api/2/idp/token";
const std::vector<std::string> kSingleA = {"--failover", "--account", "a"};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class FaultTest : public tool_run::ToolRunTest {};

sim::ScriptedAnswer answer(int status, std::string body, sim::HeaderList headers = {}) {
    sim::ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return a;
}

std::string gzipped(const std::string& text) {
    auto bytes = sim::gzipCompress(text);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
}

// --- Scenarios that end without waiting between attempts ---------------------

struct FaultCase {
    std::string name;
    std::function<void(ToolRun&)> arrange;
    std::vector<std::string> args;
    int status;
    std::string out;
    // Standard error begins with this ("%URL%" is the simulator, "%ROOT%" the
    // gateway root); errExact says it is all of it.
    std::string err;
    bool errExact = true;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class QuickFaultTest : public FaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(QuickFaultTest, EndsWithItsStatusAndMessage) {
    const FaultCase& c = GetParam();
    c.arrange(tool());
    const ProcessResult r = tool().run(c.args);
    const std::string err = replaceAll(replaceAll(c.err, "%URL%", tool().sm().baseUrl()), "%ROOT%",
                                       tool().root().string());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.errExact) {
        EXPECT_EQ(r.err, err);
    } else {
        EXPECT_TRUE(r.err.starts_with(err)) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    }
}

const std::string kProcessingA = "Processing single account: a\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, QuickFaultTest,
    ::testing::Values(
        FaultCase{"ConnectionDroppedInTheMiddleOfTheBody",
                  [](ToolRun& gw) {
                      gw.sm().script(kUserPath, {answer(200, R"({"tenant_id":"tena)",
                                                        {{"Content-Length", "4096"}})});
                  },
                  kSingleA, 50, kProcessingA,
                  "GET '%URL%/api/2/users/me' failed: can't read a response: ", false},
        FaultCase{"ConnectionDroppedWithoutAnswer",
                  [](ToolRun& gw) {
                      sim::ScriptedAnswer drop;
                      drop.dropConnection = true;
                      // A drop is a transport error and retried; the second
                      // attempt is answered.
                      gw.sm().script(kUserPath, {drop});
                  },
                  kSingleA, 0, kProcessingA + "\nOperation completed successfully\n", ""},
        FaultCase{"CorruptGzipBody",
                  [](ToolRun& gw) {
                      gw.sm().script(kUserPath, {answer(200, "this is not gzip",
                                                        {{"Content-Encoding", "gzip"}})});
                  },
                  kSingleA, 50, kProcessingA,
                  "GET '%URL%/api/2/users/me' failed: can't read a response: gzip: ", false},
        FaultCase{
            "TruncatedGzipBody",
            [](ToolRun& gw) {
                std::string body = gzipped(R"({"tenant_id":"tenant-0001"})");
                body.resize(body.size() - 6);
                gw.sm().script(kUserPath, {answer(200, body, {{"Content-Encoding", "gzip"}})});
            },
            kSingleA, 50, kProcessingA,
            "GET '%URL%/api/2/users/me' failed: can't read a response: gzip: ", false},
        FaultCase{"HtmlErrorPageOnTheBatch",
                  [](ToolRun& gw) {
                      gw.sm().script(kFailoverPath,
                                     {answer(502, "<html><body>Bad Gateway</body></html>",
                                             {{"Content-Type", "text/html"}})});
                  },
                  kSingleA, 50, kProcessingA,
                  "not a valid error response: <html><body>Bad Gateway</body></html>\n"},
        FaultCase{"RedirectLoopStopsAfterTen",
                  [](ToolRun& gw) {
                      gw.sm().setDefault(kUserPath, answer(302, "", {{"Location", kUserPath}}));
                  },
                  kSingleA, 50, kProcessingA,
                  "GET '%URL%/api/2/users/me' failed: Get \"%URL%/api/2/users/me\": stopped after "
                  "10 redirects\n"},
        FaultCase{"MalformedStateFileOfTheAccount",
                  [](ToolRun& gw) {
                      writeFile(gw.root() / "var/files/a/.info", "failover = 0\nnot a setting\n");
                  },
                  kSingleA, 255, "",
                  "account 'a': failed to parse .info file: invalid config file: invalid "
                  "argument\n"},
        FaultCase{"MalformedStateFileIsLeftOutOfAList",
                  [](ToolRun& gw) {
                      gw.addAccount("b", false);
                      writeFile(gw.root() / "var/files/a/.info", "\"unclosed = \n");
                  },
                  {"--failover", "--upstream-uuid", tool_run::kUpstream},
                  0,
                  "Found 1 accounts from upstream: " + tool_run::kUpstream +
                      "\n\nOperation completed successfully\n",
                  ""},
        FaultCase{"MalformedGatewaySettings",
                  [](ToolRun& gw) { writeFile(gw.etc() / "ulvo.config", "root_dir\n"); }, kSingleA,
                  255, "",
                  "failed to parse ulvo config file (/etc/norvane/ulvo.config): invalid config "
                  "file: invalid argument\n"},
        FaultCase{"MalformedReverseProxySettings",
                  [](ToolRun& gw) { writeFile(gw.root() / "conf.d/rp", "rp.enable = yes\n[x\n"); },
                  kSingleA, 255, "",
                  "failed to parse rp config: invalid config file: invalid argument\n"},
        FaultCase{"GatewayRootMissing", [](ToolRun& gw) { fs::remove_all(gw.root()); }, kSingleA,
                  20, "", "ulvo_root '%ROOT%': stat %ROOT%: no such file or directory\n"},
        FaultCase{"GatewayRootUnreachable",
                  [](ToolRun& gw) {
                      // A link to itself: its status cannot be read, not even by root.
                      fs::remove_all(gw.root());
                      fs::create_symlink(gw.root(), gw.root());
                  },
                  kSingleA, 20, "",
                  "ulvo_root '%ROOT%': stat %ROOT%: too many levels of symbolic links\n"},
        FaultCase{"GatewayRootIsAFile",
                  [](ToolRun& gw) {
                      fs::remove_all(gw.root());
                      writeFile(gw.root(), "not a directory");
                  },
                  kSingleA, 20, "",
                  "failed to create lock directory '%ROOT%/var/lock': mkdir %ROOT%: not a "
                  "directory\n"}),
    [](const auto& tc) { return tc.param.name; });

TEST_F(FaultTest, ListFileThatCannotBeReadEndsWith255) {
    const fs::path dir = tool().dir() / "list-dir";
    fs::create_directories(dir);
    const ProcessResult r = tool().run({"--failover", "--in", dir.string()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "failed to read accounts from file: error reading file " + dir.string() +
                         ": read " + dir.string() + ": is a directory\n");
}

TEST_F(FaultTest, TokenWithoutAccessTokenSendsNoTokenAndFailsOnTheBatch) {
    tool().sm().script(kTokenPath, {answer(200, R"({"token_type":"bearer"})")});
    const ProcessResult r = tool().run(kSingleA);
    EXPECT_EQ(r.status, 50);
    const auto batches = tool().sm().requestsTo(kFailoverPath);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].header("Authorization"), "Bearer");
}

TEST(HeaderTabTest, TabInsideTheTokenTypeIsSentAsItIs) {
    if (auto reason = tool_run::sandboxUnavailable()) {
        GTEST_SKIP() << *reason;
    }
    sim::SimulatorConfig config;
    config.tokenType = "Be\tarer";
    const std::string accessToken = config.accessToken;
    ToolRun tool(config);
    tool.addAccount("a", false);
    const ProcessResult r = tool.run(kSingleA);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto batches = tool.sm().requestsTo(kFailoverPath);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].header("Authorization"), "Be\tarer " + accessToken);
}

// --- Storms of 500 and 503: the retry rule's waits (1 + 2 + 4 + 8 s) ---------
// The tool's sleeps are recorded, not waited.

const std::vector<long long> kRetryWaitsMs = {1000, 2000, 4000, 8000};

TEST_F(FaultTest, ServerErrorStormOnTheFirstCallGivesUpAfterFourAttempts) {
    const auto internal = answer(500, R"({"error":{"reason":"Internal","message":"internal"}})");
    tool().sm().script(kUserPath, {internal, internal, internal, internal});
    const ProcessResult r = tool().runWithoutWaiting(kSingleA);
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.out, kProcessingA);
    EXPECT_EQ(r.err, "internal\n");
    EXPECT_EQ(tool().sm().requestsTo(kUserPath).size(), 4u);
    EXPECT_TRUE(tool().sm().requestsTo("/api/2/clients").empty());
    EXPECT_EQ(tool().sleeps().millis(), kRetryWaitsMs);
}

TEST_F(FaultTest, UnavailableStormOnTheBatchGivesUpWithTheLastPage) {
    const auto page = answer(503, "<html>Service Unavailable</html>");
    tool().sm().script(kFailoverPath, {page, page, page, page});
    const ProcessResult r = tool().runWithoutWaiting({"-V", "--failover", "--account", "a"});
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.out, kProcessingA);
    EXPECT_TRUE(r.err.ends_with("not a valid error response: <html>Service Unavailable</html>\n"))
        << r.err;
    EXPECT_EQ(countLinesStartingWith(r.err, "HTTP error returned: "), 4);
    EXPECT_EQ(countLinesStartingWith(r.err, "Retrying in "), 4);
    EXPECT_EQ(tool().sm().requestsTo(kFailoverPath).size(), 4u);
    EXPECT_EQ(tool().sleeps().millis(), kRetryWaitsMs);
}

TEST_F(FaultTest, StormThatPassesLosesNothing) {
    tool().addAccount("b", false);
    tool().addAccount("c", false);
    const auto internal = answer(500, "{}");
    const auto unavailable = answer(503, "{}");
    // Batch 2 of 3 meets 500, 503, 500 and is then accepted.
    tool().sm().script(kFailoverPath, {answer(200, "{}"), internal, unavailable, internal});
    const ProcessResult r = tool().runWithoutWaiting(
        {"--failover", "--in", tool().listFile("a\nb\nc\n"), "--batch-size", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tool().sleeps().millis(), (std::vector<long long>{1000, 2000, 4000}));
    std::vector<std::string> bodies;
    for (const auto& request : tool().sm().requestsTo(kFailoverPath)) {
        bodies.push_back(request.body);
    }
    EXPECT_EQ(bodies,
              (std::vector<std::string>{R"({"account_ids":["a"]})", R"({"account_ids":["b"]})",
                                        R"({"account_ids":["b"]})", R"({"account_ids":["b"]})",
                                        R"({"account_ids":["b"]})", R"({"account_ids":["c"]})"}));
}

// --- A state file that stays busy: waits of 0.25, 0.5, 1, 2 and 4 s ----------

TEST_F(FaultTest, StateFileThatStaysBusyFailsTheAccountAfterFiveAttempts) {
    LockHolder holder(tool().root() / "var/files/a/.info");
    const ProcessResult r = tool().runWithoutWaiting(kSingleA);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "account 'a': failed to parse .info file: invalid config file: device or resource "
              "busy\n");
    EXPECT_EQ(tool().sleeps().millis(), (std::vector<long long>{250, 500, 1000, 2000, 4000}));
    EXPECT_TRUE(tool().sm().requests().empty());
}

// --- A state file that is the lock file ---------------------------------------

// The run's lock stays whole while it reads a state file that is the lock file
// itself (a symbolic or hard link planted in an account directory): a second
// run that tries the lock during the first one's batch waits its 60 attempts
// and gives up, the companion names the first run as the holder, and the
// planted account is left out as a busy state file.
class LinkedStateFileTest : public FaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkedStateFileTest, LeavesTheAccountOutAndKeepsTheLock) {
    const fs::path lockFile = tool().root() / "var/lock/-norvane-ulvo-failover.lock";
    const fs::path planted = tool().root() / "var/files/evil/.info";
    fs::create_directories(lockFile.parent_path());
    fs::create_directories(planted.parent_path());
    writeFile(lockFile, "");
    if (GetParam()) {
        fs::create_symlink(lockFile, planted);
    } else {
        fs::create_hard_link(lockFile, planted);
    }
    ProcessResult second;
    ProcessResult companion;
    tool().sm().onRequest([&](const sim::RecordedRequest& request) {
        if (request.target != kFailoverPath || second.status != -1) {
            return;
        }
        // Nothing listens on port 1: a second run that got the lock would end at once.
        second = runProcess(tool().command({"-s", "https://127.0.0.1:1", "-u", "u", "-p", "p",
                                            "--failover", "--account", "a"}),
                            tool().sleeps().env());
        companion = runProcess({std::string(ULVO_BINARY_DIR) + "/bin/sandbox-run", "--etc-norvane",
                                tool().etc().string(), "--", ULVO_ACCOUNTS_PATH, "status",
                                "--account", "a", "--json"});
    });
    const ProcessResult first =
        tool().runWithoutWaiting({"-V", "--failover", "--in", tool().listFile("evil\na\n")});
    tool().sm().onRequest({});

    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("skipping account 'evil': failed to parse .info file: invalid config "
                             "file: device or resource busy\n"),
              std::string::npos)
        << first.err;
    const auto batches = tool().sm().requestsTo(kFailoverPath);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].body, R"({"account_ids":["a"]})");

    EXPECT_EQ(second.status, 90) << second.err;
    EXPECT_EQ(second.err, "timed out waiting to acquire lock file\n");
    EXPECT_EQ(companion.status, 0) << companion.err;
    const std::string lockLine = companion.out.substr(0, companion.out.find('\n'));
    const auto pidAt = lockLine.find("\"pid\":");
    ASSERT_NE(pidAt, std::string::npos) << lockLine;
    EXPECT_NE(lockLine.find("\"held\":true"), std::string::npos) << lockLine;
    const long pid = std::strtol(lockLine.c_str() + pidAt + 6, nullptr, 10);
    EXPECT_GT(pid, 0) << lockLine;
    EXPECT_NE(pid, getpid());
    EXPECT_TRUE(fs::is_regular_file(lockFile));
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedStateFileTest, ::testing::Bool(),
                         [](const auto& tc) { return tc.param ? "Symbolic" : "Hard"; });

// --- Account names that would forge lines --------------------------------------

// A name as it is shown in a line: names with control characters, invalid
// UTF-8 or line separators in escapes, every other name as it is.
struct ShownName {
    std::string name;
    std::string shown;
};

const std::vector<ShownName> kForgingNames = {
    {"y\nskipping account 'acc-0000002': account is already in failover state",
     "y\\nskipping account 'acc-0000002': account is already in failover state"},
    {"\x1b[1Az", "\\x1b[1Az"},
    {"bad\xff", "bad\\xff"},
    {"p\u2028q", "p\\u2028q"},
    {"caf\u00e9 \"x\"", "caf\u00e9 \"x\""},
};

// With -V each account left out has one line of its own, whatever its name.
TEST_F(FaultTest, NamesCannotForgeSkipLines) {
    tool().addAccount("acc-0000002", false);
    for (const ShownName& n : kForgingNames) {
        tool().addAccount(n.name, true);
    }
    const ProcessResult r =
        tool().run({"-V", "--failover", "--upstream-uuid", tool_run::kUpstream});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> skipLines;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("skipping account ")) {
            skipLines.push_back(line);
        }
    }
    std::vector<std::string> expected;
    for (const ShownName& n : kForgingNames) {
        expected.push_back("skipping account '" + n.shown +
                           "': account is already in failover state");
    }
    std::ranges::sort(skipLines);
    std::ranges::sort(expected);
    EXPECT_EQ(skipLines, expected);
    const auto batches = tool().sm().requestsTo(kFailoverPath);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].body, R"({"account_ids":["a","acc-0000002"]})");
}

// --- Runs started at once ------------------------------------------------------

TEST_F(FaultTest, FiveRunsStartedAtOnceRunOneAfterAnother) {
    constexpr int kRuns = 5;
    // Each run holds the lock for a while, so that the others have to wait.
    sim::ScriptedAnswer slow = answer(200, R"({"tenant_id":"tenant-0001"})");
    slow.delayMs = 300;
    tool().sm().setDefault(kUserPath, slow);
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(std::make_unique<ChildProcess>(tool().command(tool().withLogin(kSingleA))));
    }
    for (auto& run : runs) {
        const ProcessResult r = run->wait();
        // A run that gives up waiting for the lock says so with status 90.
        if (r.status == 90) {
            EXPECT_EQ(r.err, "timed out waiting to acquire lock file\n");
            EXPECT_EQ(r.out, "");
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kProcessingA + "\nOperation completed successfully\n");
        EXPECT_EQ(r.err, "");
    }
    // Every run's four calls come as one block: no run started before the
    // previous one ended, and none was lost.
    const auto requests = tool().sm().requests();
    ASSERT_EQ(requests.size(), 4u * kRuns);
    for (std::size_t i = 0; i < requests.size(); i += 4) {
        EXPECT_EQ(requests[i].target, kUserPath);
        EXPECT_EQ(requests[i + 1].target, "/api/2/clients");
        EXPECT_EQ(requests[i + 2].target, kTokenPath);
        EXPECT_EQ(requests[i + 3].target, kFailoverPath);
    }
}

// --- A body that stops arriving, with a shortened time limit -------------------

TEST(BodyStallTest, BodyThatStopsArrivingFailsTheCallWhenTheLimitPasses) {
    ClientTestSettings settings;
    settings.http().timeLimit = 400ms;
    RawHttpServer server(
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n"
         "{\"account"},
        true);
    OperationResponse reply;
    const Endpoint endpoint{
        .Url = server.url(kFailoverPath), .Token = "Bearer t", .AuthType = AuthToken};
    OperationRequest request{{"a"}};
    const auto started = std::chrono::steady_clock::now();
    const HttpOutcome outcome = httpSendJsonNoDie("POST", jsonByValue(request), reply.jsonFields(),
                                                  endpoint, settings.http());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(outcome.code, -1);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->message().starts_with("POST '" + endpoint.Url +
                                                     "' failed: can't read a response: "))
        << outcome.error->message();
    EXPECT_TRUE(outcome.error->is(errTimeLimit()));
    // The head arrived: no attempt is repeated.
    EXPECT_TRUE(settings.waitsInSeconds().empty());
    EXPECT_EQ(server.requests().size(), 1u);
}

// --- Answers whose body stalls, read or not as the tool uses them --------------

std::string rawAnswer(const std::string& statusLine, const std::string& body) {
    return "HTTP/1.1 " + statusLine +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A head that promises a body of which only the start ever arrives.
std::string stalledAnswer(const std::string& statusLine) {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Length: 4096\r\n\r\n{\"error\":";
}

const std::string kMe = rawAnswer("200 OK", R"({"tenant_id":"tenant-1"})");
const std::string kClient =
    rawAnswer("200 OK", R"({"client_id":"client-1","client_secret":"client-secret-1"})");
const std::string kToken =
    rawAnswer("200 OK", R"({"access_token":"access-token-1","token_type":"bearer"})");

struct StallCase {
    const char* name;
    std::vector<std::string> answers;  // one per connection, in order
    int status;
    std::string out;
    std::string err;  // "%URL%" is the server
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class StalledBodyTest : public ::testing::TestWithParam<StallCase> {};

// Without the fix each scenario waits the tool's 60-second limit.
TEST_P(StalledBodyTest, BodyThatIsNotUsedIsNotWaitedFor) {
    if (auto reason = tool_run::sandboxUnavailable()) {
        GTEST_SKIP() << *reason;
    }
    const StallCase& c = GetParam();
    ToolRun tool;
    tool.addAccount("a", false);
    RawHttpServer server(c.answers, true);
    const std::string base = server.url("");
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = runProcess(tool.command(
        {"-s", base, "-u", "operator", "-p", "operator-password", "--failover", "--account", "a"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, replaceAll(c.err, "%URL%", base));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StalledBodyTest,
    ::testing::Values(
        // One real wait of 1 s before the second attempt.
        StallCase{"UnavailableIsRetriedAtOnce",
                  {stalledAnswer("503 Service Unavailable"), kMe, kClient, kToken,
                   rawAnswer("200 OK", "{}")},
                  0,
                  kProcessingA + "\nOperation completed successfully\n",
                  ""},
        StallCase{"RefusedTokenEndsAtOnce",
                  {kMe, kClient, stalledAnswer("401 Unauthorized")},
                  50,
                  kProcessingA,
                  "POST form %URL%/api/2/idp/token has failed 401 Unauthorized(401)\n"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace

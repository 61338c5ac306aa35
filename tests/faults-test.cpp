// The shipped binary under faults: broken replies and connections from Storage
// Manager, unreadable gateway files, a state file that stays busy, and runs
// started at once. Each scenario must end with its documented status and
// message, and nothing may be lost or half done.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/failover-req.h"
#include "sim/answer-wire.h"
#include "tests/test-support/build-paths.h"
#include "tests/test-support/client-harness.h"
#include "tests/test-support/lock-holder.h"
#include "tests/test-support/tool-run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tool_run::kFailoverPath;
using tool_run::ToolRun;
using tool_run::writeFile;

namespace {

// Target of the first call a run makes. A fault scripted here is met before the client, token and
// batch calls, so a run that fails on it has sent nothing to act on.
const std::string kUserPath = "/api/2/users/me";
const std::string kTokenPath = "/api/2/idp/token";
// Arguments for one run on account "a". Tests on the FaultTest fixture find that account in place;
// tests that build their own ToolRun must add it first.
const std::vector<std::string> kSingleA = {"--failover", "--account", "a"};

// Replaces from left to right and goes on searching behind the inserted text, so a replacement
// that contains the searched text is not expanded again. The searched text must not be empty: an
// empty one matches at each position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class FaultTest : public tool_run::ToolRunTest {};

// Builds a scripted answer with status, body and headers. The other fields keep their defaults, so
// a caller that needs a delay or a dropped connection sets it on the returned value.
sim::ScriptedAnswer answer(int status, std::string body, sim::HeaderList headers = {}) {
    sim::ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return a;
}

std::string gzipped(const std::string& text) {
    auto bytes = sim::gzipCompress(text);
    // An ASSERT cannot be used in a function that returns a value, so a failed compression is
    // recorded here and the caller goes on with an empty string.
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
}

// --- Scenarios that end without waiting between attempts ---------------------

struct FaultCase {
    // Becomes the last part of the test's name through the lambda at the end of the suite, so it
    // must be unique in the suite and hold just letters, digits and underscores.
    std::string name;
    // Runs before the tool starts. It may script the simulator's answers or change files under the
    // gateway root and the settings directory.
    std::function<void(ToolRun&)> arrange;
    std::vector<std::string> args;
    int status;
    std::string out;
    // Standard error begins with this ("%URL%" is the simulator, "%ROOT%" the
    // gateway root); errExact says it is all of it.
    std::string err;
    // Set to false where the message ends in the wording of a read or decompression error. The
    // test then compares the beginning and asks for a final newline.
    bool errExact = true;
};

// GoogleTest finds this overload by argument lookup and uses it when it prints the parameter;
// without it a failure would show the struct as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds GetParam() without a second Test base class, so the fixture's tool() and
// the parameter can be used together.
class QuickFaultTest : public FaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(QuickFaultTest, EndsWithItsStatusAndMessage) {
    const FaultCase& c = GetParam();
    c.arrange(tool());
    const ProcessResult r = tool().run(c.args);
    // The cases are written before a simulator has an address or a gateway root has a path, so
    // both are filled in here: "stat %ROOT%: no such file" becomes a message with this test's own
    // directory in it.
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

// Printed before the first call to the service. Cases that fail earlier, on the settings, the
// gateway root or the account's state file, expect an empty standard output instead.
const std::string kProcessingA = "Processing single account: a\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, QuickFaultTest,
    ::testing::Values(
        FaultCase{"ConnectionDroppedInTheMiddleOfTheBody",
                  [](ToolRun& gw) {
                      // The head promises 4096 bytes and 18 arrive, so the end of the connection
                      // is a read error and not a short but complete body. One answer is scripted,
                      // and a second attempt would get the normal one and end with 0; status 50
                      // therefore also shows that nothing is repeated once a head has arrived.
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
                      // The body does not begin with a gzip header, so decompression fails on its
                      // first bytes and the message names gzip as the cause.
                      gw.sm().script(kUserPath, {answer(200, "this is not gzip",
                                                        {{"Content-Encoding", "gzip"}})});
                  },
                  kSingleA, 50, kProcessingA,
                  "GET '%URL%/api/2/users/me' failed: can't read a response: gzip: ", false},
        FaultCase{
            "TruncatedGzipBody",
            [](ToolRun& gw) {
                std::string body = gzipped(R"({"tenant_id":"tenant-0001"})");
                // A gzip member ends in an 8-byte trailer, a checksum and a length. Cutting 6
                // bytes leaves the compressed data whole and 2 bytes of the trailer, so the JSON
                // could be unpacked completely and the reply must still be refused.
                body.resize(body.size() - 6);
                gw.sm().script(kUserPath, {answer(200, body, {{"Content-Encoding", "gzip"}})});
            },
            kSingleA, 50, kProcessingA,
            "GET '%URL%/api/2/users/me' failed: can't read a response: gzip: ", false},
        FaultCase{"HtmlErrorPageOnTheBatch",
                  [](ToolRun& gw) {
                      // The body is not the service's JSON error, so the message quotes it as it
                      // came. A 502 is not retried: one answer is scripted, and a second attempt
                      // would be accepted.
                      gw.sm().script(kFailoverPath,
                                     {answer(502, "<html><body>Bad Gateway</body></html>",
                                             {{"Content-Type", "text/html"}})});
                  },
                  kSingleA, 50, kProcessingA,
                  "not a valid error response: <html><body>Bad Gateway</body></html>\n"},
        FaultCase{"RedirectLoopStopsAfterTen",
                  [](ToolRun& gw) {
                      // This is set as the default and not scripted, because a scripted answer is
                      // used up by one request while the loop needs the same redirect each time
                      // the path is asked for.
                      gw.sm().setDefault(kUserPath, answer(302, "", {{"Location", kUserPath}}));
                  },
                  kSingleA, 50, kProcessingA,
                  "GET '%URL%/api/2/users/me' failed: Get \"%URL%/api/2/users/me\": stopped after "
                  "10 redirects\n"},
        FaultCase{"MalformedStateFileOfTheAccount",
                  [](ToolRun& gw) {
                      // The first line is a valid setting and the second has no equals sign, so
                      // parsing gets past the start of the file before it fails. For an account
                      // named on the command line this ends the run.
                      writeFile(gw.root() / "var/files/a/.info", "failover = 0\nnot a setting\n");
                  },
                  kSingleA, 255, "",
                  "account 'a': failed to parse .info file: invalid config file: invalid "
                  "argument\n"},
        FaultCase{"MalformedStateFileIsLeftOutOfAList",
                  [](ToolRun& gw) {
                      // The upstream would match both accounts. The unreadable state file of "a"
                      // takes it out before counting, which leaves "Found 1 accounts" for "b".
                      // Without -V the omission leaves no trace on standard error.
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
                      // Something exists at the root path, so the check that stops the two cases
                      // above passes. The run fails one step later, when it creates the lock
                      // directory below a plain file.
                      fs::remove_all(gw.root());
                      writeFile(gw.root(), "not a directory");
                  },
                  kSingleA, 20, "",
                  "failed to create lock directory '%ROOT%/var/lock': mkdir %ROOT%: not a "
                  "directory\n"}),
    [](const auto& tc) { return tc.param.name; });

TEST_F(FaultTest, ListFileThatCannotBeReadEndsWith255) {
    // A directory can be opened for reading but not read, not even by root, so the failure comes
    // from the read and the message carries both the path and the word "read".
    const fs::path dir = tool().dir() / "list-dir";
    fs::create_directories(dir);
    const ProcessResult r = tool().run({"--failover", "--in", dir.string()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "failed to read accounts from file: error reading file " + dir.string() +
                         ": read " + dir.string() + ": is a directory\n");
}

TEST_F(FaultTest, TokenWithoutAccessTokenSendsNoTokenAndFailsOnTheBatch) {
    // The reply is valid JSON without an access token. The tool does not stop at the token call:
    // it goes on to the batch, which is refused, and that gives status 50.
    tool().sm().script(kTokenPath, {answer(200, R"({"token_type":"bearer"})")});
    const ProcessResult r = tool().run(kSingleA);
    EXPECT_EQ(r.status, 50);
    const auto batches = tool().sm().requestsTo(kFailoverPath);
    ASSERT_EQ(batches.size(), 1u);
    // The header holds the type alone, with nothing after it. The reply's "bearer" is sent as
    // "Bearer".
    EXPECT_EQ(batches[0].header("Authorization"), "Bearer");
}

TEST(HeaderTabTest, TabInsideTheTokenTypeIsSentAsItIs) {
    if (auto reason = tool_run::sandboxUnavailable()) {
        GTEST_SKIP() << *reason;
    }
    // This test builds its own ToolRun because the token type belongs to the simulator's
    // configuration, which is handed to the constructor. It therefore also checks for the sandbox
    // and adds the account itself.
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
    // The tab reaches the service unchanged, neither replaced by a blank nor cut off, and one
    // blank separates the type from the token.
    EXPECT_EQ(batches[0].header("Authorization"), "Be\tarer " + accessToken);
}

// --- Storms of 500 and 503: the retry rule's waits (1 + 2 + 4 + 8 s) ---------
// The tool's sleeps are recorded, not waited.

const std::vector<long long> kRetryWaitsMs = {1000, 2000, 4000, 8000};

TEST_F(FaultTest, ServerErrorStormOnTheFirstCallGivesUpAfterFourAttempts) {
    const auto internal = answer(500, R"({"error":{"reason":"Internal","message":"internal"}})");
    // Four answers cover the whole retry rule. A fifth attempt would get the normal answer and the
    // run would succeed, so the failing status also proves the limit.
    tool().sm().script(kUserPath, {internal, internal, internal, internal});
    const ProcessResult r = tool().runWithoutWaiting(kSingleA);
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.out, kProcessingA);
    // The text is the message field of the JSON error. A body that is not such an error is quoted
    // whole instead, as in the test with the HTML page.
    EXPECT_EQ(r.err, "internal\n");
    EXPECT_EQ(tool().sm().requestsTo(kUserPath).size(), 4u);
    EXPECT_TRUE(tool().sm().requestsTo("/api/2/clients").empty());
    // There are four waits for four attempts: the tool also sleeps after the last failed attempt,
    // 8 s, and then gives up. The recorded waits add up to 15 s.
    EXPECT_EQ(tool().sleeps().millis(), kRetryWaitsMs);
}

TEST_F(FaultTest, UnavailableStormOnTheBatchGivesUpWithTheLastPage) {
    const auto page = answer(503, "<html>Service Unavailable</html>");
    tool().sm().script(kFailoverPath, {page, page, page, page});
    // -V adds a line for each returned error and each coming retry, which are counted below.
    // Standard error is therefore checked by its end and not as a whole.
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
    // One account per batch gives three batches. The scripted list is used up in order of arrival:
    // the 200 goes to "a", the three errors to "b", and the fourth try of "b" and the batch of "c"
    // get the simulator's normal answer.
    const ProcessResult r = tool().runWithoutWaiting(
        {"--failover", "--in", tool().listFile("a\nb\nc\n"), "--batch-size", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The waits keep doubling although 500 and 503 alternate, so both share one count of attempts.
    // There is no 8 s wait because the fourth attempt is accepted.
    EXPECT_EQ(tool().sleeps().millis(), (std::vector<long long>{1000, 2000, 4000}));
    // The bodies show what the counts cannot: "a" is not sent again after the trouble with "b",
    // "b" is sent four times unchanged, and "c" still follows.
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
    // Holds the state file's lock until the end of the test, so it outlasts the run and no attempt
    // can succeed.
    LockHolder holder(tool().root() / "var/files/a/.info");
    const ProcessResult r = tool().runWithoutWaiting(kSingleA);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "account 'a': failed to parse .info file: invalid config file: device or resource "
              "busy\n");
    // As with the calls, a wait follows the last attempt too: five attempts, five waits, 7.75 s in
    // all, recorded and not slept.
    EXPECT_EQ(tool().sleeps().millis(), (std::vector<long long>{250, 500, 1000, 2000, 4000}));
    // The state file is read before the first call, so a busy one ends the run before the service
    // hears of it.
    EXPECT_TRUE(tool().sm().requests().empty());
}

// --- A state file that is the lock file ---------------------------------------

// The run's lock stays whole while it reads a state file that is the lock file
// itself (a symbolic or hard link planted in an account directory): a second
// run that tries the lock during the first one's batch waits its 60 attempts
// and gives up, the companion names the first run as the holder, and the
// planted account is left out as a busy state file.
class LinkedStateFileTest : public FaultTest, public ::testing::WithParamInterface<bool> {};

// The first run reads "evil", whose state file leads to the lock that run holds, and goes on to
// the batch for "a". While that request is being answered, the simulator's callback starts a
// second run and the companion, which both have to find the lock still held.
TEST_P(LinkedStateFileTest, LeavesTheAccountOutAndKeepsTheLock) {
    const fs::path lockFile = tool().root() / "var/lock/-norvane-ulvo-failover.lock";
    const fs::path planted = tool().root() / "var/files/evil/.info";
    fs::create_directories(lockFile.parent_path());
    fs::create_directories(planted.parent_path());
    // The lock file must exist before the run, since a hard link needs a target. The run has to
    // lock this very file; if it put a new one in its place, the planted hard link would no longer
    // lead to the lock.
    writeFile(lockFile, "");
    if (GetParam()) {
        fs::create_symlink(lockFile, planted);
    } else {
        fs::create_hard_link(lockFile, planted);
    }
    ProcessResult second;
    ProcessResult companion;
    // The callback uses this test's local variables by reference. A status of -1 in second means
    // that it has not run yet, so the two processes are started once even if another batch request
    // came.
    tool().sm().onRequest([&](const sim::RecordedRequest& request) {
        if (request.target != kFailoverPath || second.status != -1) {
            return;
        }
        // Nothing listens on port 1: a second run that got the lock would end at once.
        second = runProcess(tool().command({"-s", "https://127.0.0.1:1", "-u", "u", "-p", "p",
                                            "--failover", "--account", "a"}),
                            tool().sleeps().env());
        companion = runProcess({build_paths::program("sandbox-run").string(), "--etc-norvane",
                                tool().etc().string(), "--",
                                build_paths::program("norvane-ulvo-accounts").string(), "status",
                                "--account", "a", "--json"});
    });
    const ProcessResult first =
        tool().runWithoutWaiting({"-V", "--failover", "--in", tool().listFile("evil\na\n")});
    // Removes the callback before the local variables it refers to go out of scope.
    tool().sm().onRequest({});

    EXPECT_EQ(first.status, 0) << first.err;
    // The path leads to the run's own lock file, so the reading fails as busy and the account is
    // left out. The run itself still ends with 0, because "a" remains.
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
    // The first line of the companion's output describes the lock; the lines after it are not
    // looked at, so a "pid" or "held" further down cannot satisfy the checks.
    const std::string lockLine = companion.out.substr(0, companion.out.find('\n'));
    const auto pidAt = lockLine.find("\"pid\":");
    ASSERT_NE(pidAt, std::string::npos) << lockLine;
    EXPECT_NE(lockLine.find("\"held\":true"), std::string::npos) << lockLine;
    // The 6 skips the characters of "pid": with its quotes and colon, and strtol stops at the
    // first character that is not a digit: "pid":4711, gives 4711. Text without a number gives 0,
    // which the next check refuses.
    const long pid = std::strtol(lockLine.c_str() + pidAt + 6, nullptr, 10);
    EXPECT_GT(pid, 0) << lockLine;
    EXPECT_NE(pid, getpid());
    // The lock file must still be there after the runs, neither removed nor replaced by something
    // that is not a plain file.
    EXPECT_TRUE(fs::is_regular_file(lockFile));
}

// Bool() supplies false and true; true plants a symbolic link, false a hard link, and the names
// follow that.
INSTANTIATE_TEST_SUITE_P(Links, LinkedStateFileTest, ::testing::Bool(),
                         [](const auto& tc) { return tc.param ? "Symbolic" : "Hard"; });

// --- Account names that would forge lines --------------------------------------

// A name as it is shown in a line: names with control characters, invalid
// UTF-8 or line separators in escapes, every other name as it is.
struct ShownName {
    std::string name;
    std::string shown;
};

// The first name carries a line break and then a complete skip line for another account. The next
// three hold a terminal sequence that moves the cursor up, a byte that is not valid UTF-8, and the
// line separator U+2028. The last shows that accented letters and double quotes stay as they are.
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
    // This account is not in failover and belongs in the batch, so a skip line about it could come
    // from nowhere but the first forging name.
    tool().addAccount("acc-0000002", false);
    for (const ShownName& n : kForgingNames) {
        tool().addAccount(n.name, true);
    }
    const ProcessResult r =
        tool().run({"-V", "--failover", "--upstream-uuid", tool_run::kUpstream});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> skipLines;
    std::istringstream lines(r.err);
    // Splitting at line breaks is the test itself: an unescaped break in a name would yield one
    // more line that starts with "skipping account " and names acc-0000002, and the lists would
    // differ.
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
    // Sorting takes the order of the accounts out of the comparison, while a missing, additional
    // or repeated line still makes the lists differ.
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
    // The delay is on a run's first call. Five runs one after another therefore need at least 1.5
    // s, long enough for their waits on the lock to overlap.
    slow.delayMs = 300;
    tool().sm().setDefault(kUserPath, slow);
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (int i = 0; i < kRuns; ++i) {
        // All processes are created before the first wait below. Waiting inside this loop would
        // run them one by one and leave the lock untested.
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
    // Five runs of four calls make 20 requests. This is an ASSERT because the loop below reads up
    // to index i + 3 and relies on a multiple of four.
    ASSERT_EQ(requests.size(), 4u * kRuns);
    // Two runs that overlapped would mix their calls, for example two user calls in a row, and a
    // block would no longer read user, clients, token, batch.
    for (std::size_t i = 0; i < requests.size(); i += 4) {
        EXPECT_EQ(requests[i].target, kUserPath);
        EXPECT_EQ(requests[i + 1].target, "/api/2/clients");
        EXPECT_EQ(requests[i + 2].target, kTokenPath);
        EXPECT_EQ(requests[i + 3].target, kFailoverPath);
    }
}

// --- A body that stops arriving, with a shortened time limit -------------------

TEST(BodyStallTest, BodyThatStopsArrivingFailsTheCallWhenTheLimitPasses) {
    // Calls the client library directly and not the binary, because the time limit can be
    // shortened here to 400 ms.
    ClientTestSettings settings;
    settings.http().timeLimit = 400ms;
    // The head promises 64 bytes, 9 are sent, and with true as the second argument the connection
    // then stays open. The client sees neither more data nor an end, so the time limit has to end
    // the call.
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
    // The head said 200, but without a complete body that status is not reported: the code is -1
    // and the error tells what happened.
    EXPECT_EQ(outcome.code, -1);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->message().starts_with("POST '" + endpoint.Url +
                                                     "' failed: can't read a response: "))
        << outcome.error->message();
    // The time limit must still be recognizable as the cause beneath the text that names the call,
    // so callers need not search the message for it.
    EXPECT_TRUE(outcome.error->is(errTimeLimit()));
    // The head arrived: no attempt is repeated.
    EXPECT_TRUE(settings.waitsInSeconds().empty());
    EXPECT_EQ(server.requests().size(), 1u);
}

// --- Answers whose body stalls, read or not as the tool uses them --------------

std::string rawAnswer(const std::string& statusLine, const std::string& body) {
    // The length is taken from the body, so the client knows where the reply ends even when the
    // server leaves the connection open afterwards.
    return "HTTP/1.1 " + statusLine +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A head that promises a body of which only the start ever arrives.
std::string stalledAnswer(const std::string& statusLine) {
    // Of the promised 4096 bytes 9 are sent, so a client that tries to read the body to its end
    // would sit there until its time limit.
    return "HTTP/1.1 " + statusLine + "\r\nContent-Length: 4096\r\n\r\n{\"error\":";
}

// This and the next two are the good answers to the first three calls of a run, in the order the
// tool makes them: user, client, token.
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
    // The server hands out its answers by connection and does not look at the path, so each list
    // must follow the tool's order of calls. In the 503 case the user call comes twice: first the
    // stalled answer, then the good one.
    RawHttpServer server(c.answers, true);
    const std::string base = server.url("");
    const auto started = std::chrono::steady_clock::now();
    // The command is built by hand since the tool must talk to this raw server and not to the
    // simulator, and so needs its own address and login.
    const ProcessResult r = runProcess(tool.command(
        {"-s", base, "-u", "operator", "-p", "operator-password", "--failover", "--account", "a"}));
    // The limit lies well above the one real second of waiting and well below the time a stalled
    // body would cost.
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

// --- A hostile or broken service -------------------------------------------

struct DowngradeCase {
    const char* name;
    // Both the call that is redirected and the path on the plain server, so just the scheme, host
    // and port change.
    std::string path;
    // The batch uses 307 because that status asks the client to repeat the POST with its body; a
    // 302 is commonly followed by a GET without one.
    int status;
};

void PrintTo(const DowngradeCase& c, std::ostream* os) {
    *os << c.name;
}

class DowngradeTest : public FaultTest, public ::testing::WithParamInterface<DowngradeCase> {};

// The same host name over plain HTTP would get the credentials and the batch.
TEST_P(DowngradeTest, RedirectFromHttpsToHttpIsNotFollowed) {
    const DowngradeCase& c = GetParam();
    // This server would answer properly, so a redirect that was followed would show up as a
    // request here and not as a failed connection.
    RawHttpServer plain({rawAnswer("200 OK", "{}")});
    const std::string target = "http://localhost:" + std::to_string(plain.port()) + c.path;
    tool().sm().script(c.path, {answer(c.status, "", {{"Location", target}})});
    const ProcessResult r = tool().runWithoutWaiting(kSingleA);
    EXPECT_EQ(r.status, 50) << r.err;
    EXPECT_EQ(r.out, kProcessingA);
    EXPECT_TRUE(r.err.ends_with(": the redirect to \"" + target +
                                "\" is not followed: it leaves https for plain http\n"))
        << r.err;
    // The refusal is final. A retry would meet the same rule, so no wait may be recorded.
    EXPECT_TRUE(tool().sleeps().millis().empty());
    EXPECT_TRUE(plain.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Redirects, DowngradeTest,
                         ::testing::Values(DowngradeCase{"UserCall302", kUserPath, 302},
                                           DowngradeCase{"Batch307", kFailoverPath, 307}),
                         [](const auto& param) { return std::string(param.param.name); });

struct StatusCase {
    const char* name;
    std::vector<std::string> answers;  // one per connection; the last repeats
    std::string errStart;              // "%URL%" is the server
    // Connections the server sees in all. A bad first call is tried 4 times; a bad batch follows
    // three good calls, which makes 3 + 4 = 7.
    std::size_t requests;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class NotHttpStatusTest : public ::testing::TestWithParam<StatusCase> {};

// A status outside 100-599 is no HTTP answer: retried as a transport error,
// and never read as one of the outcome codes of the service's reasons.
TEST_P(NotHttpStatusTest, IsRetriedAsATransportError) {
    if (auto reason = tool_run::sandboxUnavailable()) {
        GTEST_SKIP() << *reason;
    }
    const StatusCase& c = GetParam();
    ToolRun tool;
    tool.addAccount("a", false);
    RawHttpServer server(c.answers);
    const std::string base = server.url("");
    const ProcessResult r =
        runProcess(tool.command({"-s", base, "-u", "operator", "-p", "operator-password",
                                 "--failover", "--account", "a"}),
                   tool.sleeps().env());
    EXPECT_EQ(r.status, 50) << r.err;
    EXPECT_TRUE(r.err.starts_with(replaceAll(c.errStart, "%URL%", base))) << r.err;
    // "HTTP/1.1 " is 9 characters long and the next 5 are the code, a blank and a reason of one
    // letter, so "600 X" is cut out. An answer with a longer reason would need another length
    // here.
    const std::string status = c.answers.back().substr(9, 5);
    EXPECT_TRUE(r.err.ends_with("\": the reply's status \"" + status +
                                "\" is not an HTTP status (100 to 599)\n"))
        << r.err;
    // The same four attempts and waits as for a 500 or 503, although a complete head was received.
    EXPECT_EQ(tool.sleeps().millis(), (std::vector<long long>{1000, 2000, 4000, 8000}));
    EXPECT_EQ(server.requests().size(), c.requests);
    // The batch went out and what came back cannot be read: the service may
    // have acted on it, and the history must not offer it as never sent.
    if (std::string_view(c.name).starts_with("Batch")) {
        std::ifstream history(tool.root() / "var/log/norvane-ulvo-failover/history.jsonl");
        std::string line;
        std::string result;
        // Keeps the last result line of the history. If the file is missing or holds no result,
        // the string stays empty and the check below fails.
        while (std::getline(history, line)) {
            if (line.find(R"("event":"result")") != std::string::npos) {
                result = line;
            }
        }
        EXPECT_NE(result.find(R"("outcome":"unknown")"), std::string::npos) << result;
    }
}

const std::string kStatus600 = "HTTP/1.1 600 X\r\nContent-Length: 2\r\n\r\n{}";
const std::string kStatus601 =
    "HTTP/1.1 601 Y\r\nContent-Length: 74\r\n\r\n"
    R"({"error":{"reason":"BackendTypeMandateErr","message":"backend type needed"}})";

INSTANTIATE_TEST_SUITE_P(
    Statuses, NotHttpStatusTest,
    ::testing::Values(
        StatusCase{"FirstGet600", {kStatus600}, "GET '%URL%/api/2/users/me' failed: Get \"", 4},
        StatusCase{"FirstGet601", {kStatus601}, "GET '%URL%/api/2/users/me' failed: Get \"", 4},
        StatusCase{"Batch600",
                   {kMe, kClient, kToken, kStatus600},
                   "POST '%URL%/api/infra_manager/v1/accounts:failover' failed ({[a]}): Post \"",
                   7},
        StatusCase{"Batch601",
                   {kMe, kClient, kToken, kStatus601},
                   "POST '%URL%/api/infra_manager/v1/accounts:failover' failed ({[a]}): Post \"",
                   7}),
    [](const auto& param) { return std::string(param.param.name); });

// Non-conforming front ends write blanks and UTF-8 into a Location unencoded.
TEST_F(FaultTest, LocationWithBlanksOrRawUtf8IsFollowedEncoded) {
    // The redirects are used one after the other. The blank must go out as %20 and the two raw
    // bytes C3 A9 as %C3%A9, while the characters "?" and "=" keep their meaning and are not
    // encoded.
    tool().sm().script(kUserPath, {answer(302, "", {{"Location", kUserPath + "?next=a b"}}),
                                   answer(302, "", {{"Location", kUserPath + "?n=caf\xC3\xA9"}})});
    const ProcessResult r = tool().run(kSingleA);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> targets;
    for (const auto& request : tool().sm().requests()) {
        // Compares the beginning because the redirected targets carry a query behind the path; the
        // calls that follow the user call are left out.
        if (request.target.starts_with(kUserPath)) {
            targets.push_back(request.target);
        }
    }
    EXPECT_EQ(targets, (std::vector<std::string>{kUserPath, kUserPath + "?next=a%20b",
                                                 kUserPath + "?n=caf%C3%A9"}));
}

// The decompressor's complaint about a stream cut short hides the cause.
TEST(GzipCutShortTest, ReportsTheReadErrorNotTheDecompressor) {
    if (auto reason = tool_run::sandboxUnavailable()) {
        GTEST_SKIP() << *reason;
    }
    ToolRun tool;
    tool.addAccount("a", false);
    // The connection ends halfway through the compressed body. Reader and decompressor both fail,
    // and the message must give the reader's error, as the end of the connection is the cause and
    // the broken stream its result.
    RawHttpServer server({gzipAnswerCutInHalf(std::string(4096, '{'))});
    const std::string base = server.url("");
    const ProcessResult r = runProcess(tool.command(
        {"-s", base, "-u", "operator", "-p", "operator-password", "--failover", "--account", "a"}));
    EXPECT_EQ(r.status, 50);
    EXPECT_TRUE(r.err.starts_with("GET '" + base +
                                  "/api/2/users/me' failed: can't read a response: reading the "
                                  "body: "))
        << r.err;
    EXPECT_EQ(r.err.find("gzip"), std::string::npos) << r.err;
}

TEST(GzipCutShortTest, ReportsTheTimeLimitNotTheDecompressor) {
    ClientTestSettings settings;
    settings.http().timeLimit = 400ms;
    // The same half body, but here the connection stays open, so the underlying error is the time
    // limit and must be reported as such.
    RawHttpServer server({gzipAnswerCutInHalf(std::string(4096, '{'))}, true);
    OperationResponse reply;
    const Endpoint endpoint{.Url = server.url(kUserPath), .AuthType = AuthPassword};
    const HttpOutcome outcome = httpGetJsonNoDie(endpoint, reply.jsonFields(), settings.http());
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(errTimeLimit())) << outcome.error->message();
    EXPECT_TRUE(outcome.error->message().starts_with(
        "GET '" + endpoint.Url + "' failed: can't read a response: reading the body: "))
        << outcome.error->message();
    EXPECT_EQ(outcome.error->message().find("gzip"), std::string::npos);
}

// Answers every connection with head and then chunk, repeats times, for as
// long as the client reads.
class StreamingServer {
  public:
    StreamingServer(std::string head, std::string chunk, std::size_t repeats)
        : head_(std::move(head)),
          chunk_(std::move(chunk)),
          repeats_(repeats),
          acceptor_([this](int fd) { answer(fd); }) {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()); }

  private:
    void answer(int fd) const {
        std::string request;
        char buffer[4096];
        // Collects the request until the blank line that ends its head. Searching the whole text
        // each time finds the mark even when it is split between two reads. The calls sent here
        // are GETs, so no body follows.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        bool open = sendAll(fd, head_);
        // Stops as soon as a send fails. A client that hangs up early ends the loop, and most of
        // the planned repeats may never be sent.
        for (std::size_t i = 0; open && i < repeats_; ++i) {
            open = sendAll(fd, chunk_);
        }
    }

    static bool sendAll(int fd, std::string_view data) {
        while (!data.empty()) {
            // Without MSG_NOSIGNAL, writing to a connection the tool has closed would raise
            // SIGPIPE and end the test program. That closing is what these tests expect, and it is
            // reported here as a failed send.
            const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            // send may take less than it was offered, so the rest is offered again until nothing
            // is left.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    std::string head_;
    std::string chunk_;
    std::size_t repeats_;
    LoopbackAcceptor acceptor_;  // last: it serves from the members above
};

constexpr std::size_t kMiB = std::size_t{1024} * 1024;

// size zero bytes as one gzip member, made a MiB at a time.
std::string gzippedZeros(std::size_t size) {
    z_stream z{};
    // Adding 16 to MAX_WBITS tells zlib to write a gzip header and trailer around the data. The
    // zeroed z_stream also selects zlib's own memory functions and must come before this call.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY),
              Z_OK);
    const std::string zeros(kMiB, '\0');
    std::string out;
    std::array<char, 65536> buffer{};
    for (std::size_t done = 0; done < size; done += kMiB) {
        // zlib declares its input pointer without const, but deflate just reads from it, so the
        // same MiB of zeros can serve each round.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(kMiB);
        // The last round must finish the stream, or the trailer would be missing. For 256 MiB that
        // is the round with done at 255 MiB. A size that is not a whole number of MiB is rounded
        // up, since each round supplies a full one.
        const int flush = done + kMiB >= size ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means that more may be pending, so deflate is called again. Space
        // left over means that this round's input has been taken in completely.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ and Clang answers through __has_feature. That question stands
// in an #if of its own because a preprocessor without __has_feature could not parse it in the same
// condition.
#define ULVO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ULVO_ASAN 1
#endif
#endif

struct BodyCase {
    const char* name;
    std::string head;
    // A function and not a string, so the large body is made when its test runs and not when the
    // suite is set up.
    std::function<std::string()> chunk;
    // How often the chunk follows the head. The plain case sends 1 MiB 512 times, which matches
    // its Content-Length; the gzip case sends its one chunk once.
    std::size_t repeats;
    // The words between "can't read a response: " and "larger than", which tell whether the
    // received or the decompressed body went over the limit.
    std::string cause;
};

void PrintTo(const BodyCase& c, std::ostream* os) {
    *os << c.name;
}

class LargeBodyTest : public ::testing::TestWithParam<BodyCase> {};

// A reply far beyond the limit ends in the read error that names the limit,
// while the tool's peak resident size stays within twice the limit above
// that of a run that succeeds.
TEST_P(LargeBodyTest, FailsNamingTheLimitWithinTwiceTheLimitOfMemory) {
#ifdef ULVO_ASAN
    GTEST_SKIP() << "AddressSanitizer maps shadow memory and keeps freed blocks in quarantine, "
                    "so the peak resident size says nothing about the tool's own use";
#endif
    if (auto reason = tool_run::sandboxUnavailable()) {
        GTEST_SKIP() << *reason;
    }
    const BodyCase& c = GetParam();
    ToolRun tool;
    tool.addAccount("a", false);
    const auto login = [](const std::string& base) {
        return std::vector<std::string>{"-s",         base,        "-u",
                                        "operator",   "-p",        "operator-password",
                                        "--failover", "--account", "a"};
    };
    // A successful run against the same kind of server gives the memory the tool needs anyway. It
    // must succeed, or its peak would be no measure for the comparison below.
    RawHttpServer usual({kMe, kClient, kToken, rawAnswer("200 OK", "{}")});
    const ProcessResult baseline = runProcess(tool.command(login(usual.url(""))));
    ASSERT_EQ(baseline.status, 0) << baseline.err;

    StreamingServer server(c.head, c.chunk(), c.repeats);
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = runProcess(tool.command(login(server.url())));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.err, "GET '" + server.url() +
                         "/api/2/users/me' failed: can't read a response: " + c.cause +
                         "larger than 16 MiB (16777216 bytes), the most a reply may hold\n");
    const long limitKiB = 16 * 1024;
    // Allows 2 * 16384 = 32768 KiB above the baseline. A tool that held the whole 256 MiB body
    // would need 262144 KiB more, so reading everything first and checking the size afterwards
    // fails here.
    EXPECT_LT(r.peakResidentKiB, baseline.peakResidentKiB + 2 * limitKiB);
    std::cout << "peak resident size (VmHWM): " << r.peakResidentKiB
              << " KiB; a run that succeeds: " << baseline.peakResidentKiB << " KiB\n";
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, LargeBodyTest,
    ::testing::Values(
        BodyCase{"GzipBomb256MiB",
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n",
                 [] {
                     // Zeros compress to far less than the limit, so the size on the wire gives no
                     // warning and the tool has to count what comes out of the decompressor. The
                     // data is one HTTP chunk: its length in hexadecimal, the bytes, and then the
                     // zero chunk that ends the body.
                     const std::string bomb = gzippedZeros(256 * kMiB);
                     return fmt::format("{:x}\r\n", bomb.size()) + bomb + "\r\n0\r\n\r\n";
                 },
                 1, "gzip: the decompressed body is "},
        BodyCase{"Plain512MiB",
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(512 * kMiB) + "\r\n\r\n",
                 [] { return std::string(kMiB, ' '); }, 512, "the body is "}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace

// The shipped binary with its standard error on a pseudo-terminal, as an
// operator at a terminal runs it: the status line shows each step and is gone
// again, so that the screen keeps the ordinary output (plus the lines for
// people: accounts left out, what became of the batches). The same runs with
// standard error a pipe or a file give the ordinary bytes only, and SIGUSR1
// asks for the status as one line.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/test-support/run-process.h"
#include "tests/test-support/temp-tree.h"
#include "tests/test-support/terminal-run.h"
#include "tests/test-support/tool-run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tool_run::kFailoverPath;
using tool_run::kUpstream;
using tool_run::ToolRun;

namespace {

// The first newline ends the selection line and is printed before the service is called: runs that
// fail later still show it.
const std::string kDone = "\n\nOperation completed successfully\n";

// Goes on searching after the inserted text, so to may contain from without being replaced again.
// from must not be empty: an empty string is found at every position, and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// delayMs holds the reply back; the tests use it to keep a call open long enough for a line to be
// drawn or a signal to be sent.
sim::ScriptedAnswer answer(int status, std::string body, int delayMs = 0) {
    sim::ScriptedAnswer a;
    a.status = status;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = std::move(body);
    a.delayMs = delayMs;
    return a;
}

// The fatal message for a batch reply of 200 with the body "[]".
const std::string kNotAnObject = "POST '%URL%" + kFailoverPath +
                                 "' return not a valid json: the JSON value is an array, not an "
                                 "object\nresponse:\n[]\n";

sim::ScriptedAnswer conflict() {
    // The tool prints the inner message, so the runs that get this reply expect the plain word
    // conflict on standard error.
    return answer(409, R"({"error":{"reason":"Conflict","message":"conflict"}})");
}

// Accounts a..e of the upstream, ready for failover.
void fiveReady(ToolRun& tool) {
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        tool.addAccount(name, false);
    }
}

// One command and its accounts, run three ways: with standard error a pipe, a file and a terminal.
// status holds for all three, err for the pipe and the file, shown and screen for the terminal.
// fill() puts real values in place of the placeholders.
struct TerminalCase {
    std::string name;
    std::function<void(ToolRun&)> accounts;  // the gateway's accounts, made once
    std::function<void(ToolRun&)> script;    // the service's answers, for each run
    std::vector<std::string> args;           // "%LIST%" stands for the list file
    std::string list;
    bool stdoutOnTerminal = false;
    bool recordSleeps = false;  // the tool's sleeps recorded instead of waited
    int status = 0;
    std::string out;                 // standard output; "%LIST%" and "%URL%" stand for themselves
    std::string err;                 // standard error off a terminal, likewise
    // Looked for as parts of the raw bytes, so an entry may leave out the end of a line that
    // depends on timing.
    std::vector<std::string> shown;  // status lines the terminal received
    std::string screen;              // what stays on the terminal
};

void PrintTo(const TerminalCase& c, std::ostream* os) {
    *os << c.name;
}

// The id of the last run that the history under root recorded.
std::string lastRecordedRun(const fs::path& root) {
    const fs::path file = root / "var/log/norvane-ulvo-failover/history.jsonl";
    const std::string history = fs::exists(file) ? readFile(file) : "";
    // Finds the last start event and then the nearest run field before it, so the id has to come
    // ahead of the event name in a record. For {"run":"r1","event":"start"} the result is r1.
    const std::size_t start = history.rfind(R"("event":"start")");
    const std::size_t id = history.rfind(R"("run":")", start);
    // No history yet, or one without a start, gives an empty id. fill() counts on this, since it
    // builds the record line even before the first run.
    if (start == std::string::npos || id == std::string::npos) {
        return "";
    }
    // 7 is the length of the text found, "run":", up to and including the quote that opens the id.
    const std::size_t from = id + 7;
    return history.substr(from, history.find('"', from) - from);
}

// The line a failed or interrupted run ends with on a terminal.
std::string recordLine(const fs::path& root) {
    return "the record of this run: norvane-ulvo-accounts history show " + lastRecordedRun(root);
}

class TerminalTest : public testing::TestWithParam<TerminalCase> {
  protected:
    void SetUp() override {
        if (auto reason = tool_run::sandboxUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        // Made here and not as a plain member, so nothing is set up when the test is skipped.
        tool_ = std::make_unique<ToolRun>();
    }

    // The record line is looked up at the time of the call, so a text with %RECORD% has to be
    // filled after the run it speaks of; filled earlier, it would name the run before. list_ must
    // be set first too.
    std::string fill(const std::string& text) const {
        return replaceAll(
            replaceAll(replaceAll(text, "%LIST%", list_), "%URL%", tool_->sm().baseUrl()),
            "%RECORD%", recordLine(tool_->root()));
    }

    std::unique_ptr<ToolRun> tool_;
    std::string list_;
};

TEST_P(TerminalTest, ShowsTheStepsAndLeavesTheOrdinaryOutput) {
    const TerminalCase& c = GetParam();
    // Made once for three runs that expect the same result, so a run has to leave the accounts'
    // state files as they were.
    c.accounts(*tool_);
    list_ = tool_->listFile(c.list);
    std::vector<std::string> args = c.args;
    for (auto& arg : args) {
        arg = fill(arg);
    }
    const auto command = tool_->command(tool_->withLogin(args));

    // With these variables the tool's sleeps are recorded instead of waited, so a case with four
    // failed attempts doesn't take their real time.
    const std::vector<std::string> env =
        c.recordSleeps ? tool_->sleeps().env() : std::vector<std::string>{};

    // Set again ahead of the other runs too, because a run uses up the scripted answers.
    c.script(*tool_);
    const ProcessResult piped = runProcess(command, env);
    EXPECT_EQ(piped.status, c.status);
    EXPECT_EQ(piped.out, fill(c.out));
    EXPECT_EQ(piped.err, fill(c.err));

    c.script(*tool_);
    const std::string errFile = (tool_->dir() / "stderr").string();
    // The shell takes the argument after the script as $0, here the file, and the rest as $@, the
    // command. exec replaces the shell, so the status is the tool's own.
    std::vector<std::string> toFile = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", errFile};
    toFile.insert(toFile.end(), command.begin(), command.end());
    const ProcessResult filed = runProcess(toFile, env);
    EXPECT_EQ(filed.status, c.status);
    EXPECT_EQ(filed.out, fill(c.out));
    EXPECT_EQ(readFile(errFile), fill(c.err));

    c.script(*tool_);
    const TerminalResult seen =
        runOnTerminal(command, {.stdoutOnTerminal = c.stdoutOnTerminal, .env = env});
    EXPECT_EQ(seen.status, c.status);
    // With standard output on the terminal as well, its text is part of seen.terminal and there is
    // nothing to collect apart.
    EXPECT_EQ(seen.out, c.stdoutOnTerminal ? "" : fill(c.out));
    // These lines are erased again by the end of the run, so they are looked for in the raw bytes
    // and not on the screen.
    for (const std::string& line : c.shown) {
        EXPECT_NE(seen.terminal.find(fill(line)), std::string::npos)
            << line << "\nnot in: " << testing::PrintToString(seen.terminal);
    }
    // The terminal turns each line feed into a carriage return and a line feed.
    EXPECT_EQ(screenOf(seen.terminal), fill(c.screen));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TerminalTest,
    testing::Values(
        TerminalCase{
            .name = "UpstreamInBatches",
            .accounts =
                [](ToolRun& tool) {
                    // Five directories are scanned, hence 0 of 5: three accounts ready, one
                    // already in failover and one of another upstream. The three ready ones make
                    // three batches of one.
                    tool.addAccount("a", false);
                    tool.addAccount("b", false);
                    tool.addAccount("c", false);
                    tool.addAccount("done", true);
                    tool_run::writeFile(tool.root() / "var/files/elsewhere/.info",
                                        "rp.home-dc-uid = other\n");
                },
            // Slow enough replies that every batch gets drawn.
            .script =
                [](ToolRun& tool) {
                    // The expected lines for batches 2 and 3 stop after "about 0:0", because the
                    // last digit of the estimate depends on the speed of the machine.
                    tool.sm().script(kFailoverPath, {answer(200, "{}", 150), answer(200, "{}", 150),
                                                     answer(200, "{}", 150)});
                },
            .args = {"--failover", "--upstream-uuid", kUpstream, "--batch-size", "1"},
            .out = "Found 3 accounts from upstream: " + kUpstream + kDone,
            .shown = {"\rchecked 0 of 5 accounts\033[K",
                      "\rauthenticating with Storage Manager\033[K",
                      "\rbatch 1 of 3, 0 of 3 accounts submitted, 0:00 elapsed\033[K",
                      "\rbatch 2 of 3, 1 of 3 accounts submitted, 0:00 elapsed, about 0:0",
                      "\rbatch 3 of 3, 2 of 3 accounts submitted, 0:00 elapsed, about 0:0"},
            // The account of another upstream was never a candidate.
            .screen = "left out 1 account: 1 already in failover (norvane-ulvo-accounts plan "
                      "with the same options names it)\n"},
        TerminalCase{
            .name = "ListFileWithOutputOnTheTerminalToo",
            .accounts =
                [](ToolRun& tool) {
                    // Of the four names in the list just a is taken: done is already in failover,
                    // ghost has no state file and ../x is not a valid name, which makes 3 left
                    // out.
                    tool.addAccount("a", false);
                    tool.addAccount("done", true);
                },
            .script = [](ToolRun&) {},
            .args = {"--failover", "--in", "%LIST%"},
            .list = "a\ndone\nghost\n../x\n",
            .stdoutOnTerminal = true,
            .out = "Read 1 accounts from file: %LIST%" + kDone,
            .shown = {"\rchecked 0 accounts of the list file\033[K"},
            .screen = "Read 1 accounts from file: %LIST%\nleft out 3 accounts: 1 already in "
                      "failover, 1 without a state file, 1 not a valid account name "
                      "(norvane-ulvo-accounts plan with the same options names them)\n\nOperation "
                      "completed successfully\n"},
        TerminalCase{
            .name = "RetryWait",
            .accounts = [](ToolRun& tool) { tool.addAccount("a", false); },
            .script = [](ToolRun& tool) { tool.sm().script("/api/2/users/me", {answer(503, "")}); },
            .args = {"--failover", "--account", "a"},
            .out = "Processing single account: a" + kDone,
            // The step waited on comes back after the wait.
            // The call's clock counts the wait.
            .shown = {"\rGET /api/2/users/me: attempt 1 of 4 failed (status 503 Service "
                      "Unavailable); next in 1 s\033[K\rauthenticating with Storage Manager: "
                      "waiting for the reply, 0:01 of 1:00\033[K"},
            .screen = ""},
        TerminalCase{
            .name = "BatchRefusedAfterOthersWereAccepted",
            .accounts = fiveReady,
            .script =
                [](ToolRun& tool) {
                    // Five accounts in batches of 2: the first batch is accepted, the second gets
                    // 409, which is not retried, and the last account is never sent.
                    tool.sm().script(kFailoverPath, {answer(200, "{}"), conflict()});
                },
            .args = {"--failover", "--upstream-uuid", kUpstream, "--batch-size", "2"},
            .status = 50,
            .out = "Found 5 accounts from upstream: " + kUpstream + "\n",
            .err = "conflict\n",
            .screen = "batches accepted: 1 (2 accounts); failed: 2 (2 accounts, status 409 "
                      "Conflict); never sent: 3 (1 account)\nconflict\n%RECORD%\n"},
        TerminalCase{
            .name = "AcceptedReplyThatCannotBeRead",
            .accounts = fiveReady,
            .script =
                [](ToolRun& tool) {
                    // The third reply has status 200 but an array for its body. The service has
                    // taken the batch, so it is listed as unknown, and batches 4 and 5 are not
                    // sent after it.
                    tool.sm().script(kFailoverPath,
                                     {answer(200, "{}"), answer(200, "{}"), answer(200, "[]")});
                },
            .args = {"--failover", "--upstream-uuid", kUpstream, "--batch-size", "1"},
            .status = 50,
            .out = "Found 5 accounts from upstream: " + kUpstream + "\n",
            .err = kNotAnObject,
            .screen = "batches accepted: 1-2 (2 accounts); outcome unknown: 3 (1 account); never "
                      "sent: 4-5 (2 accounts)\n" +
                      kNotAnObject + "%RECORD%\n"},
        TerminalCase{.name = "FirstBatchRefused",
                     .accounts = fiveReady,
                     .script = [](ToolRun& tool) { tool.sm().script(kFailoverPath, {conflict()}); },
                     .args = {"--failover", "--upstream-uuid", kUpstream},
                     .status = 50,
                     .out = "Found 5 accounts from upstream: " + kUpstream + "\n",
                     .err = "conflict\n",
                     .screen = "no batch accepted; failed: 1 (5 accounts, status 409 Conflict)\n"
                               "conflict\n%RECORD%\n"},
        TerminalCase{
            .name = "WrongPassword",
            .accounts = fiveReady,
            .script =
                [](ToolRun& tool) { tool.sm().script("/api/2/users/me", {answer(401, "{}")}); },
            .args = {"--failover", "--upstream-uuid", kUpstream},
            .status = 50,
            .out = "Found 5 accounts from upstream: " + kUpstream + "\n",
            .err = "{}\n",
            .screen = "nothing submitted: authentication failed\n{}\n%RECORD%\n"},
        // Every attempt answered 503: the batch and the status are named while
        // the retries wait, and in the summary after the last one.
        TerminalCase{
            .name = "ServiceUnavailableStorm",
            .accounts = fiveReady,
            .script =
                [](ToolRun& tool) {
                    // Batches of 3 and 2: one 200 for the first, then a 503 for each of the 4
                    // attempts at the second. With one 503 fewer the last attempt would get the
                    // service's ordinary reply.
                    tool.sm().script(kFailoverPath,
                                     {answer(200, "{}"), answer(503, ""), answer(503, ""),
                                      answer(503, ""), answer(503, "")});
                },
            .args = {"--failover", "--upstream-uuid", kUpstream, "--batch-size", "3"},
            .recordSleeps = true,
            .status = 50,
            .out = "Found 5 accounts from upstream: " + kUpstream + "\n",
            .err = "not a valid error response: \n",
            .shown = {"\rbatch 2 of 2: attempt 1 of 4 failed (status 503 Service Unavailable); "
                      "next in 1 s\033[K",
                      "\rbatch 2 of 2: attempt 4 of 4 failed (status 503 Service Unavailable); "
                      "giving up in 8 s\033[K"},
            .screen = "batches accepted: 1 (3 accounts); failed: 2 (2 accounts, status 503 "
                      "Service Unavailable)\nnot a valid error response: \n%RECORD%\n"}),
    [](const auto& tc) { return tc.param.name; });

class TerminalToolTest : public testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = tool_run::sandboxUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        tool_ = std::make_unique<ToolRun>();
        tool_->addAccount("a", false);
        // A LockHolder needs the directory for its file before the tool has run.
        fs::create_directories(lockPath().parent_path());
    }

    // The lock that the tool takes before its work. A test that holds it keeps the run waiting,
    // with a sleep of a second per attempt and 60 attempts at the most.
    fs::path lockPath() const { return tool_->root() / "var/lock/-norvane-ulvo-failover.lock"; }

    std::unique_ptr<ToolRun> tool_;
};

TEST_F(TerminalToolTest, WaitShowsTheHolderAndTheAttempt) {
    LockHolder holder(lockPath().string());
    TerminalChild run(tool_->command(tool_->withLogin({"--failover", "--account", "a"})));
    // Stops at the opening bracket, so the holder's command name is left open.
    const std::string holderText = " of 60, held by process " + std::to_string(holder.pid()) + " (";
    // Waits for the second attempt before the lock is given back; released earlier, the run could
    // get through without showing that the attempt count moves.
    EXPECT_TRUE(run.waitForTerminal("\rlock attempt 2" + holderText, 10s));
    holder.release();
    const TerminalResult seen = run.wait();
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(seen.out, "Processing single account: a" + kDone);
    const std::size_t first = seen.terminal.find("\rlock attempt 1" + holderText);
    ASSERT_NE(first, std::string::npos) << seen.terminal;
    // The whole path last, at 300 columns.
    const std::string drawn =
        seen.terminal.substr(first, seen.terminal.find("\033[K", first) - first);
    EXPECT_TRUE(drawn.ends_with("): " + lockPath().string())) << drawn;
    // The run went on and ended well, so nothing of the wait may stay on the screen.
    EXPECT_EQ(screenOf(seen.terminal), "");
}

TEST_F(TerminalToolTest, InterruptTakesTheLineOff) {
    LockHolder holder(lockPath().string());
    TerminalChild run(tool_->command(tool_->withLogin({"--failover", "--account", "a"})));
    ASSERT_TRUE(run.waitForTerminal("\rlock attempt 1 of 60, held by process ", 10s));
    // Sent while there is no batch yet: the line is erased, and neither a summary nor a record
    // line is written.
    kill(run.pid(), SIGINT);
    const TerminalResult seen = run.wait();
    // The usual status for an end by signal: SIGINT is 2, which makes 130.
    EXPECT_EQ(seen.status, 128 + SIGINT);
    EXPECT_EQ(screenOf(seen.terminal), "");
}

TEST_F(TerminalToolTest, TraceLinesKeepTheirPlace) {
    tool_->addAccount("done", true);
    const auto command = tool_->command(
        tool_->withLogin({"-V", "--failover", "--in", tool_->listFile("a\ndone\n")}));
    // The piped run is the reference: the terminal has to show the same trace, with a single line
    // added at a known place.
    const ProcessResult piped = runProcess(command);
    const TerminalResult seen = runOnTerminal(command);
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(seen.out, piped.out);
    // The only line added: the accounts left out, after the selection line.
    std::string expected = piped.err;
    // The selection is over when authentication begins, so the added line belongs right before
    // this one. The assertion keeps npos from reaching insert().
    const std::size_t at = expected.find("Authenticating with Storage Manager...\n");
    ASSERT_NE(at, std::string::npos) << expected;
    expected.insert(at,
                    "left out 1 account: 1 already in failover (norvane-ulvo-accounts plan "
                    "with the same options names it)\n");
    EXPECT_EQ(screenOf(seen.terminal), expected);
    EXPECT_NE(seen.terminal.find("\rbatch 1 of 1, 0 of 1 account submitted, 0:00 elapsed\033[K"),
              std::string::npos);
}

// Whether pid has a handler for signal installed (SigCgt in /proc/pid/status).
bool catches(pid_t pid, int signal) {
    // The mask is hexadecimal, with signal n at bit n - 1: SIGUSR1 is 10 on x86, so a mask with
    // 0x200 set gives true.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
        }
    }
    // Reached, for instance, when the process is gone and there is no status to read. The callers
    // poll, so false means ask again.
    return false;
}

// Whether pid is asleep in nanosleep or clock_nanosleep.
bool sleeping(pid_t pid) {
    // The first field is the number of the system call the process is blocked in, or the word
    // running. The two numbers are those of x86-64; other architectures number these calls
    // differently.
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    syscall >> number;
    return number == "35" || number == "230";
}

// line is what standard error must start with. For the lock wait it stops before the attempt
// number, which depends on when the signal lands; the holder and the path are checked apart.
struct SignalCase {
    std::string name;
    bool holdLock;     // else the first call to the service is slow
    std::string line;  // "%LOCK%" and "%HOLDER%" stand for the lock file and its holder
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusSignalTest : public TerminalToolTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(StatusSignalTest, WritesTheStatusAsOneLine) {
    std::optional<LockHolder> holder;
    if (GetParam().holdLock) {
        holder.emplace(lockPath().string());
    } else {
        // Held back for 1.5 s, which leaves time to see the request arrive and to send the signal
        // while the tool still waits for the reply.
        tool_->sm().script("/api/2/users/me",
                           {answer(200, R"({"tenant_id":"tenant-0001"})", 1500)});
    }
    ChildProcess run(tool_->command(tool_->withLogin({"--failover", "--account", "a"})));
    const auto ready = [&] {
        // SIGUSR1 ends a process that has no handler for it, so the signal must not be sent before
        // the handler is there.
        if (!catches(run.pid(), SIGUSR1)) {
            return false;
        }
        // Being asleep shows that the run found the lock taken; the request's arrival shows that
        // authentication has begun. A signal sent earlier could report another step.
        return holder ? sleeping(run.pid()) : !tool_->sm().requestsTo("/api/2/users/me").empty();
    };
    // Polls for about 5 s, 500 times 10 ms, and leaves the verdict to the assertion.
    for (int i = 0; i < 500 && !ready(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ready());
    ASSERT_EQ(kill(run.pid(), SIGUSR1), 0);
    // Released after the signal, so that the line can still describe the wait; the run then goes
    // on and ends with status 0.
    if (holder) {
        holder->release();
    }
    const ProcessResult r = run.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Processing single account: a" + kDone);
    std::string line = replaceAll(GetParam().line, "%LOCK%", lockPath().string());
    if (holder) {
        line = replaceAll(line, "%HOLDER%", std::to_string(holder->pid()));
    }
    EXPECT_TRUE(r.err.starts_with(line)) << r.err;
    if (holder) {
        EXPECT_NE(r.err.find(replaceAll(", held by process %HOLDER% (", "%HOLDER%",
                                        std::to_string(holder->pid()))),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(r.err.ends_with("): " + lockPath().string() + "\n")) << r.err;
    }
    // The first newline is also the last byte, so exactly one line was written.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Steps, StatusSignalTest,
                         testing::Values(SignalCase{"WhileWaitingForTheLock", true,
                                                    "lock attempt "},
                                         SignalCase{"WhileAuthenticating", false,
                                                    "authenticating with Storage Manager\n"}),
                         [](const auto& tc) { return tc.param.name; });

// The accounts a00..a22 besides the fixture's "a": 24 accounts.
void addTwentyThree(ToolRun& tool) {
    for (int i = 0; i < 23; ++i) {
        tool.addAccount(fmt::format("a{:02}", i), false);
    }
}

TEST_F(TerminalToolTest, InterruptInABatchTellsWhatBecameOfTheBatches) {
    addTwentyThree(*tool_);
    // Five replies come without delay and the sixth after 3 s, so the interrupt lands while batch
    // 6 is in flight. That leaves 24 - 6 = 18 accounts never sent.
    std::vector<sim::ScriptedAnswer> answers(5, answer(200, "{}"));
    answers.push_back(answer(200, "{}", 3000));
    tool_->sm().script(kFailoverPath, answers);
    TerminalChild run(tool_->command(
        tool_->withLogin({"--failover", "--upstream-uuid", kUpstream, "--batch-size", "1"})));
    ASSERT_TRUE(run.waitForTerminal("batch 6 of 24", 10s));
    kill(run.pid(), SIGINT);
    const TerminalResult seen = run.wait();
    EXPECT_EQ(seen.status, 128 + SIGINT);
    EXPECT_EQ(screenOf(seen.terminal),
              "interrupted; batches accepted: 1-5 (5 accounts); outcome unknown: 6 (1 account); "
              "never sent: 7-24 (18 accounts)\n" +
                  recordLine(tool_->root()) + "\n");
}

TEST_F(TerminalToolTest, SlowReplyMovesTheClockAndTheSignalLineAgrees) {
    // 3 s let the clock pass 0:01, where the signal is sent, and 0:02, which shows that the line
    // is drawn again after it.
    tool_->sm().script(kFailoverPath, {answer(200, "{}", 3000)});
    TerminalChild run(tool_->command(tool_->withLogin({"--failover", "--account", "a"})));
    const std::string waited =
        "batch 1 of 1: waiting for the reply, 0:01 of 1:00; 0 of 1 account "
        "submitted, 0:01 elapsed";
    ASSERT_TRUE(run.waitForTerminal(waited, 5s));
    // Sent as soon as 0:01 appears, so the signal's line falls in the same second and its expected
    // text is the one just drawn.
    kill(run.pid(), SIGUSR1);
    EXPECT_TRUE(run.waitForTerminal("waiting for the reply, 0:02 of 1:00", 5s));
    const TerminalResult seen = run.wait();
    EXPECT_EQ(seen.status, 0);
    // The signal's line, on a line of its own, tells the same time.
    EXPECT_NE(seen.terminal.find("\r\033[K" + waited + "\r\n"), std::string::npos)
        << testing::PrintToString(seen.terminal);
    // Just the signal's line stays, since it ends with a newline; the drawings are erased.
    EXPECT_EQ(screenOf(seen.terminal), waited + "\n");
}

// The command name of process pid.
std::string commandOf(pid_t pid) {
    // The kernel keeps at most 15 bytes of the name, so a longer one comes back cut. The result is
    // empty when the process is gone.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST_F(TerminalToolTest, LockWaitAt80ColumnsShowsTheAttemptAndTheHolder) {
    LockHolder holder(lockPath().string());
    TerminalChild run(tool_->command(tool_->withLogin({"--failover", "--account", "a"})),
                      {.columns = 80});
    // Includes the carriage return in front of the text, so its size is one more than the columns
    // it fills.
    const std::string attempt = fmt::format(
        "\rlock attempt 2 of 60, held by process {} ({}): ", holder.pid(), commandOf(holder.pid()));
    EXPECT_TRUE(run.waitForTerminal(attempt, 10s));
    holder.release();
    const TerminalResult seen = run.wait();
    EXPECT_EQ(seen.status, 0);
    const std::size_t at = seen.terminal.find(attempt);
    ASSERT_NE(at, std::string::npos) << testing::PrintToString(seen.terminal);
    // 79 columns: the path cut from its start.
    const std::string line = seen.terminal.substr(at + 1, seen.terminal.find('\033', at) - at - 1);
    EXPECT_EQ(line.size(), 79U + 2U) << line;  // the ellipsis takes 3 bytes
    // The path gets 79 columns less the text before it and less the ellipsis. The carriage return
    // counted in attempt.size() pays for the ellipsis: 55 columns of text give a size of 56, which
    // leaves 23 for the path, and 55 + 1 + 23 = 79.
    EXPECT_TRUE(line.ends_with(
        "\u2026" + lockPath().string().substr(lockPath().string().size() - (79 - attempt.size()))))
        << line;
}

TEST_F(TerminalToolTest, LockWaitThatTimesOutNamesTheHolder) {
    LockHolder holder(lockPath().string());
    // The lock is not released before the run ends. As the sleeps are recorded instead of waited,
    // the 60 attempts pass quickly.
    const TerminalResult seen =
        runOnTerminal(tool_->command(tool_->withLogin({"--failover", "--account", "a"})),
                      {.env = tool_->sleeps().env()});
    EXPECT_EQ(seen.status, 90);
    // The line about the holder is for people at a terminal and comes first; the ordinary fatal
    // message follows it.
    EXPECT_EQ(screenOf(seen.terminal),
              fmt::format("process {} ({}) held the lock {} for all 60 attempts\ntimed out "
                          "waiting to acquire lock file\n",
                          holder.pid(), commandOf(holder.pid()), lockPath().string()));
}

TEST_F(TerminalToolTest, BusyStateFilesShowTheRetryWithinASecond) {
    for (const char* name : {"b", "c", "d"}) {
        tool_->addAccount(name, false);
    }
    std::vector<std::unique_ptr<LockHolder>> holders;
    for (const char* name : {"b", "c", "d"}) {
        holders.push_back(
            std::make_unique<LockHolder>((tool_->root() / "var/files" / name / ".info").string()));
    }
    TerminalChild run(
        tool_->command(tool_->withLogin({"--failover", "--in", tool_->listFile("a\nb\nc\nd\n")})));
    // The locks are on b, c and d, so a has been checked by the time b is found busy. The text has
    // to appear while the retries still go on, not after them.
    EXPECT_TRUE(run.waitForTerminal(
        "\rchecked 1 account of the list file; state file of b busy, retry 1 of 5\033[K", 1s));
    // Destroys the holders, which gives the locks back. The empty screen then shows that the
    // retries took in all three accounts, since one left out would leave a line there.
    holders.clear();
    const TerminalResult seen = run.wait();
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(screenOf(seen.terminal), "");
}

TEST_F(TerminalToolTest, TraceToAFileLeavesTheLineOnStandardOutput) {
    tool_->addAccount("done", true);
    const auto command = tool_->command(
        tool_->withLogin({"-V", "--failover", "--in", tool_->listFile("a\ndone\n")}));
    const ProcessResult piped = runProcess(command);
    const std::string trace = (tool_->dir() / "trace.log").string();
    // Standard error goes to the file while standard output stays on the terminal, so the status
    // line has to appear on standard output.
    std::vector<std::string> toFile = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", trace};
    toFile.insert(toFile.end(), command.begin(), command.end());
    const TerminalResult seen = runOnTerminal(toFile, {.stdoutOnTerminal = true});
    EXPECT_EQ(seen.status, 0);
    // The file gets the same bytes as the pipe: no drawing and no line about accounts left out.
    EXPECT_EQ(readFile(trace), piped.err);
    EXPECT_NE(seen.terminal.find("\rbatch 1 of 1, 0 of 1 account submitted, 0:00 elapsed\033[K"),
              std::string::npos)
        << testing::PrintToString(seen.terminal);
    // Standard output's own lines, and the line for people after the selection.
    std::string expected = piped.out;
    // The first line of standard output tells the selection, so the added line goes right after
    // its newline.
    expected.insert(expected.find('\n') + 1,
                    "left out 1 account: 1 already in failover "
                    "(norvane-ulvo-accounts plan with the same options "
                    "names it)\n");
    EXPECT_EQ(screenOf(seen.terminal), expected);
}

// The SIGUSR1 line never waits: with standard error a full pipe nobody reads,
// a burst of signals leaves the lock wait its 60 attempts.
TEST_F(TerminalToolTest, SignalBurstWithAnUnreadPipeNeverStopsTheRun) {
    LockHolder holder(lockPath().string());
    // Standard error a FIFO held open here, filled through a non-blocking
    // description of its own.
    const std::string fifo = (tool_->dir() / "stderr-fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The order matters: a non-blocking open for writing fails while the FIFO has no reader, so
    // the reading end comes first. Without O_NONBLOCK this open would itself wait for a writer.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    std::size_t filled = 0;
    // Stops at the first write that finds no room. The count tells later where the tool's own
    // output begins.
    for (ssize_t n; (n = write(filler, block.data(), block.size())) > 0;) {
        filled += static_cast<std::size_t>(n);
    }
    const auto command = tool_->command(tool_->withLogin({"--failover", "--account", "a"}));
    // The shell opens the FIFO anew, so the tool's standard error is a blocking description and
    // not filler's: a plain write to it waits for as long as the FIFO is full.
    std::vector<std::string> toFifo = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", fifo};
    toFifo.insert(toFifo.end(), command.begin(), command.end());
    ChildProcess run(toFifo, tool_->sleeps().env());
    // Without a handler SIGUSR1 would end the process, so the burst waits for it, for about half a
    // second at first reckoning.
    for (int i = 0; i < 500 && !catches(run.pid(), SIGUSR1); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    // Signals of one kind merge while one is pending, so the handler may run fewer than 200 times.
    for (int k = 0; k < 200; ++k) {
        kill(run.pid(), SIGUSR1);
    }
    // All 60 attempts made, with the pipe still full.
    for (int i = 0; i < 1000 && tool_->sleeps().millis().size() < 60; ++i) {
        // Polls for about 5 s. A run stuck in a write to the full FIFO would stop recording sleeps
        // and fail the comparison that follows.
        std::this_thread::sleep_for(5ms);
    }
    // 60 sleeps of 1000 ms: the signals cost no attempt and shortened no wait that was asked for.
    EXPECT_EQ(tool_->sleeps().millis(), std::vector<long long>(60, 1000));
    // While this end is open the reader would not see the end of the stream, even with the tool
    // gone.
    close(filler);
    std::string err;
    // Back to blocking, so the reads wait for the tool's last output instead of failing while the
    // FIFO is empty for a moment.
    const int blocking = fcntl(reader, F_GETFL) & ~O_NONBLOCK;
    fcntl(reader, F_SETFL, blocking);
    // Comes before the wait for the exit: the fatal message goes to a full FIFO, and the tool
    // can't end until there is room for it.
    readToEnd({reader}, [&](std::size_t, std::string_view data) { err.append(data); });
    const ProcessResult r = run.wait();
    EXPECT_EQ(r.status, 90);
    ASSERT_GE(err.size(), filled);
    EXPECT_TRUE(err.substr(filled).ends_with("timed out waiting to acquire lock file\n"))
        << err.substr(filled);
}

// The status signals reach the main thread only: every other thread of the
// run keeps them blocked.
TEST_F(TerminalToolTest, StatusSignalsAreBlockedInEveryOtherThread) {
    // The waiting text appears after 1 s, so a reply at 1.8 s leaves about 0.8 s to read /proc
    // while the call is still open.
    tool_->sm().script(kFailoverPath, {answer(200, "{}", 1800)});
    TerminalChild run(tool_->command(tool_->withLogin({"--failover", "--account", "a"})));
    // Drawn by the ticker while the main thread waits in the call.
    ASSERT_TRUE(run.waitForTerminal("batch 1 of 1: waiting for the reply", 5s));
    // The process started here may run the tool as its child, whose number is then the first in
    // this list. With no child listed, the process is taken to be the tool itself.
    std::ifstream children(fmt::format("/proc/{}/task/{}/children", run.pid(), run.pid()));
    pid_t tool = 0;
    children >> tool;
    if (tool <= 0) {
        tool = run.pid();
    }
    std::size_t others = 0;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", tool))) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("SigBlk:")) {
                const auto blocked = std::stoull(line.substr(7), nullptr, 16);
                // On Linux the main thread's id equals the process id, and the directories are
                // named after thread ids.
                const bool main = task.path().filename() == std::to_string(tool);
                for (const int signal : {SIGUSR1, SIGINT, SIGTERM}) {
                    // Checked both ways: the main thread must have the three signals open, or no
                    // thread would take them, and another thread must have them blocked, or the
                    // kernel could deliver a signal to it.
                    EXPECT_EQ((blocked >> (signal - 1) & 1) != 0, !main)
                        << task.path() << " signal " << signal;
                }
                others += main ? 0 : 1;
            }
        }
    }
    // Without a second thread the loop would pass having looked at the main thread alone.
    EXPECT_GE(others, 1U);  // the ticker
    EXPECT_EQ(run.wait().status, 0);
}

}  // namespace

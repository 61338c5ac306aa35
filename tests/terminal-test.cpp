// The shipped binary with its standard error on a pseudo-terminal, as an
// operator at a terminal runs it: the status line shows each step and is gone
// again, so that the screen keeps the ordinary output (plus the lines for
// people: accounts left out, what became of the batches). The same runs with
// standard error a pipe or a file give the ordinary bytes only, and SIGUSR1
// asks for the status as one line.
#include <signal.h>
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

const std::string kDone = "\n\nOperation completed successfully\n";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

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
    return answer(409, R"({"error":{"reason":"Conflict","message":"conflict"}})");
}

// Accounts a..e of the upstream, ready for failover.
void fiveReady(ToolRun& tool) {
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        tool.addAccount(name, false);
    }
}

struct TerminalCase {
    std::string name;
    std::function<void(ToolRun&)> accounts;  // the gateway's accounts, made once
    std::function<void(ToolRun&)> script;    // the service's answers, for each run
    std::vector<std::string> args;           // "%LIST%" stands for the list file
    std::string list;
    bool stdoutOnTerminal = false;
    int status = 0;
    std::string out;                 // standard output; "%LIST%" and "%URL%" stand for themselves
    std::string err;                 // standard error off a terminal, likewise
    std::vector<std::string> shown;  // status lines the terminal received
    std::string screen;              // what stays on the terminal
};

void PrintTo(const TerminalCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminalTest : public testing::TestWithParam<TerminalCase> {
  protected:
    void SetUp() override {
        if (auto reason = tool_run::sandboxUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        tool_ = std::make_unique<ToolRun>();
    }

    std::string fill(const std::string& text) const {
        return replaceAll(
            replaceAll(replaceAll(text, "%LIST%", list_), "%URL%", tool_->sm().baseUrl()),
            "%RECORD%", "the record of this run: norvane-ulvo-accounts history show " + lastRun());
    }

    // The id of the last run that the history recorded.
    std::string lastRun() const {
        const fs::path file = tool_->root() / "var/log/norvane-ulvo-failover/history.jsonl";
        const std::string history = fs::exists(file) ? readFile(file) : "";
        const std::size_t start = history.rfind(R"("event":"start")");
        const std::size_t id = history.rfind(R"("run":")", start);
        if (start == std::string::npos || id == std::string::npos) {
            return "";
        }
        const std::size_t from = id + 7;
        return history.substr(from, history.find('"', from) - from);
    }

    std::unique_ptr<ToolRun> tool_;
    std::string list_;
};

TEST_P(TerminalTest, ShowsTheStepsAndLeavesTheOrdinaryOutput) {
    const TerminalCase& c = GetParam();
    c.accounts(*tool_);
    list_ = tool_->listFile(c.list);
    std::vector<std::string> args = c.args;
    for (auto& arg : args) {
        arg = fill(arg);
    }
    const auto command = tool_->command(tool_->withLogin(args));

    c.script(*tool_);
    const ProcessResult piped = runProcess(command);
    EXPECT_EQ(piped.status, c.status);
    EXPECT_EQ(piped.out, fill(c.out));
    EXPECT_EQ(piped.err, fill(c.err));

    c.script(*tool_);
    const std::string errFile = (tool_->dir() / "stderr").string();
    std::vector<std::string> toFile = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", errFile};
    toFile.insert(toFile.end(), command.begin(), command.end());
    const ProcessResult filed = runProcess(toFile);
    EXPECT_EQ(filed.status, c.status);
    EXPECT_EQ(filed.out, fill(c.out));
    EXPECT_EQ(readFile(errFile), fill(c.err));

    c.script(*tool_);
    const TerminalResult seen = runOnTerminal(command, {.stdoutOnTerminal = c.stdoutOnTerminal});
    EXPECT_EQ(seen.status, c.status);
    EXPECT_EQ(seen.out, c.stdoutOnTerminal ? "" : fill(c.out));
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
                    tool.sm().script(kFailoverPath, {answer(200, "{}", 150), answer(200, "{}", 150),
                                                     answer(200, "{}", 150)});
                },
            .args = {"--failover", "--upstream-uuid", kUpstream, "--batch-size", "1"},
            .out = "Found 3 accounts from upstream: " + kUpstream + kDone,
            .shown = {"\rchecked 0 of 5 accounts\033[K",
                      "\rauthenticating with Storage Manager\033[K",
                      "\rbatch 1 of 3, 0 of 3 accounts submitted, 0:00 elapsed\033[K",
                      "\rbatch 2 of 3, 1 of 3 accounts submitted, 0:00 elapsed\033[K",
                      "\rbatch 3 of 3, 2 of 3 accounts submitted, 0:00 elapsed\033[K"},
            .screen = "left out 2 accounts: 1 already in failover, 1 of another upstream (run "
                      "with -V for their names)\n"},
        TerminalCase{
            .name = "ListFileWithOutputOnTheTerminalToo",
            .accounts =
                [](ToolRun& tool) {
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
                      "failover, 1 without a state file, 1 not a valid account name (run with -V "
                      "for their names)\n\nOperation completed successfully\n"},
        TerminalCase{
            .name = "RetryWait",
            .accounts = [](ToolRun& tool) { tool.addAccount("a", false); },
            .script = [](ToolRun& tool) { tool.sm().script("/api/2/users/me", {answer(503, "")}); },
            .args = {"--failover", "--account", "a"},
            .out = "Processing single account: a" + kDone,
            // The step waited on comes back after the wait.
            .shown = {"\rattempt 1 of 4 failed (status 503); next in 1 s\033[K"
                      "\rauthenticating with Storage Manager\033[K"},
            .screen = ""},
        TerminalCase{
            .name = "BatchRefusedAfterOthersWereAccepted",
            .accounts = fiveReady,
            .script =
                [](ToolRun& tool) {
                    tool.sm().script(kFailoverPath, {answer(200, "{}"), conflict()});
                },
            .args = {"--failover", "--upstream-uuid", kUpstream, "--batch-size", "2"},
            .status = 50,
            .out = "Found 5 accounts from upstream: " + kUpstream + "\n",
            .err = "conflict\n",
            .screen = "batches accepted: 1 (2 accounts); failed: 2 (2 accounts); never sent: 3 "
                      "(1 account)\nconflict\n%RECORD%\n"},
        TerminalCase{
            .name = "AcceptedReplyThatCannotBeRead",
            .accounts = fiveReady,
            .script =
                [](ToolRun& tool) {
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
                     .screen = "conflict\n%RECORD%\n"}),
    [](const auto& tc) { return tc.param.name; });

class TerminalToolTest : public testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = tool_run::sandboxUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        tool_ = std::make_unique<ToolRun>();
        tool_->addAccount("a", false);
        fs::create_directories(lockPath().parent_path());
    }

    fs::path lockPath() const { return tool_->root() / "var/lock/-norvane-ulvo-failover.lock"; }

    std::unique_ptr<ToolRun> tool_;
};

TEST_F(TerminalToolTest, WaitShowsTheHolderAndTheAttempt) {
    LockHolder holder(lockPath().string());
    TerminalChild run(tool_->command(tool_->withLogin({"--failover", "--account", "a"})));
    const std::string waiting = "waiting for the lock " + lockPath().string() +
                                " held by process " + std::to_string(holder.pid());
    EXPECT_TRUE(run.waitForTerminal(waiting + " (attempt 2 of 60)", 10s));
    holder.release();
    const TerminalResult seen = run.wait();
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(seen.out, "Processing single account: a" + kDone);
    EXPECT_NE(seen.terminal.find("\r" + waiting + " (attempt 1 of 60)\033[K"), std::string::npos)
        << seen.terminal;
    EXPECT_EQ(screenOf(seen.terminal), "");
}

TEST_F(TerminalToolTest, InterruptTakesTheLineOff) {
    LockHolder holder(lockPath().string());
    TerminalChild run(tool_->command(tool_->withLogin({"--failover", "--account", "a"})));
    ASSERT_TRUE(run.waitForTerminal("(attempt 1 of 60)\033[K", 10s));
    kill(run.pid(), SIGINT);
    const TerminalResult seen = run.wait();
    EXPECT_EQ(seen.status, 128 + SIGINT);
    EXPECT_EQ(screenOf(seen.terminal), "");
}

TEST_F(TerminalToolTest, TraceLinesKeepTheirPlace) {
    tool_->addAccount("done", true);
    const auto command = tool_->command(
        tool_->withLogin({"-V", "--failover", "--in", tool_->listFile("a\ndone\n")}));
    const ProcessResult piped = runProcess(command);
    const TerminalResult seen = runOnTerminal(command);
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(seen.out, piped.out);
    // The only line added: the accounts left out, after the selection line.
    std::string expected = piped.err;
    const std::size_t at = expected.find("Authenticating with Storage Manager...\n");
    ASSERT_NE(at, std::string::npos) << expected;
    expected.insert(at, "left out 1 account: 1 already in failover (run with -V for its name)\n");
    EXPECT_EQ(screenOf(seen.terminal), expected);
    EXPECT_NE(seen.terminal.find("\rbatch 1 of 1, 0 of 1 account submitted, 0:00 elapsed\033[K"),
              std::string::npos);
}

// Whether pid has a handler for signal installed (SigCgt in /proc/pid/status).
bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
        }
    }
    return false;
}

// Whether pid is asleep in nanosleep or clock_nanosleep.
bool sleeping(pid_t pid) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    syscall >> number;
    return number == "35" || number == "230";
}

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
        tool_->sm().script("/api/2/users/me",
                           {answer(200, R"({"tenant_id":"tenant-0001"})", 1500)});
    }
    ChildProcess run(tool_->command(tool_->withLogin({"--failover", "--account", "a"})));
    const auto ready = [&] {
        if (!catches(run.pid(), SIGUSR1)) {
            return false;
        }
        return holder ? sleeping(run.pid()) : !tool_->sm().requestsTo("/api/2/users/me").empty();
    };
    for (int i = 0; i < 500 && !ready(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ready());
    ASSERT_EQ(kill(run.pid(), SIGUSR1), 0);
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
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StatusSignalTest,
    testing::Values(SignalCase{"WhileWaitingForTheLock", true,
                               "waiting for the lock %LOCK% held by process %HOLDER% (attempt "},
                    SignalCase{"WhileAuthenticating", false,
                               "authenticating with Storage Manager\n"}),
    [](const auto& tc) { return tc.param.name; });

}  // namespace

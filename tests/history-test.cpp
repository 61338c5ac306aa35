// The run history end to end: the real tool against the simulator writes it,
// norvane-ulvo-accounts reads it (history, show, remaining, the status note),
// and a history that cannot be written changes nothing of a run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/mock-storage-manager.h"
#include "tests/test-support/build-paths.h"
#include "tests/test-support/run-process.h"
#include "tests/test-support/terminal-run.h"
#include "tests/test-support/tool-run.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;
using tool_run::kFailoverPath;
using tool_run::kUpstream;

namespace {

const std::string kAccounts = build_paths::program("norvane-ulvo-accounts").string();
const std::string kTool = build_paths::program("norvane-ulvo-failover").string();
const std::string kSandbox = build_paths::program("sandbox-run").string();

// One JSON value per line; empty text gives an empty list. A line that is not whole JSON makes
// parse throw, and with that the test fails.
std::vector<Json> jsonLines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(Json::parse(line));
    }
    return lines;
}

// A file that cannot be opened reads as empty text, with no error.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

sim::ScriptedAnswer accepted() {
    return {.status = 200, .body = "{}"};
}

sim::ScriptedAnswer refused() {
    return {.status = 400,
            .body = R"({"error":{"reason":"Refused","message":"account is locked"}})"};
}

// Ten accounts of the upstream, not failed over, sent in five batches of two.
class HistoryTest : public ::testing::Test {
  protected:
    // A skip in SetUp also keeps the test body from running, so tool_ is not used while it is
    // still null.
    void SetUp() override {
        if (const auto why = tool_run::sandboxUnavailable()) {
            GTEST_SKIP() << *why;
        }
        tool_ = std::make_unique<tool_run::ToolRun>();
        for (const std::string& name : names(1, 10)) {
            tool_->addAccount(name, false);
        }
    }

    // Both ends are included: names(5, 10) is a05 to a10, six names.
    static Names names(int first, int last) {
        Names all;
        for (int i = first; i <= last; ++i) {
            all.push_back(fmt::format("a{:02}", i));
        }
        return all;
    }

    tool_run::ToolRun& tool() { return *tool_; }
    fs::path historyFile() const {
        return tool_->root() / "var" / "log" / "norvane-ulvo-failover" / "history.jsonl";
    }
    std::vector<Json> records() const { return jsonLines(readText(historyFile())); }

    // With ten accounts the batches are a01 a02, a03 a04, a05 a06, a07 a08 and a09 a10; the
    // numbers expected in the tests rest on this.
    static Names failoverArgs() {
        return {"--failover", "--upstream-uuid", kUpstream, "--batch-size", "2"};
    }
    ProcessResult runTool() { return tool().run(tool().withLogin(failoverArgs())); }

    ProcessResult companion(const Names& args) {
        Names argv = {kSandbox, "--etc-norvane", tool().etc().string(), "--", kAccounts};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }

    // The list file's names, without its comment lines.
    static Names listed(const std::string& list) {
        Names found;
        std::istringstream in(list);
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("#")) {
                found.push_back(line);
            }
        }
        return found;
    }

    std::unique_ptr<tool_run::ToolRun> tool_;
};

std::vector<std::string> events(const std::vector<Json>& lines) {
    std::vector<std::string> found;
    for (const Json& line : lines) {
        found.push_back(line.at("event"));
    }
    return found;
}

TEST_F(HistoryTest, ARunRefusedAtBatchThreeLeavesBatchesThreeToFive) {
    // The answers are used in order, one for each batch. Three are enough for five batches, since
    // the run stops at the first refusal.
    tool().sm().script(kFailoverPath, {accepted(), accepted(), refused()});
    const ProcessResult run = runTool();
    ASSERT_EQ(run.status, 50) << run.err;

    const std::vector<Json> lines = records();
    // After the two opening records, a batch is recorded before it is sent and again when its
    // reply is in. The result of batch n is thus at index 2n + 1: 3, 5 and 7 here.
    EXPECT_EQ(events(lines), Names({"start", "selected", "sending", "result", "sending", "result",
                                    "sending", "result", "end"}));
    EXPECT_EQ(lines[0].at("selection"), kUpstream);
    EXPECT_EQ(lines[0].at("user"), "operator");
    EXPECT_EQ(lines[0].at("storage_manager"), tool().sm().baseUrl());
    // The raw text is searched, so the password may not turn up in any field of any record.
    EXPECT_EQ(readText(historyFile()).find("operator-password"), std::string::npos);
    EXPECT_EQ(lines[1].at("batches"), 5);
    EXPECT_EQ(lines[3].at("outcome"), "accepted");
    EXPECT_EQ(lines[5].at("outcome"), "accepted");
    EXPECT_EQ(lines[7].at("outcome"), "refused");
    EXPECT_EQ(lines[7].at("code"), 400);
    EXPECT_EQ(lines[8].at("status"), 50);
    EXPECT_EQ(lines[8].at("message"), "account is locked");
    const std::string id = lines[0].at("run");

    const ProcessResult remaining = companion({"history", "remaining", id});
    EXPECT_EQ(remaining.status, 0) << remaining.err;
    // Batch 3 was refused and batches 4 and 5 were never sent, so a05 to a10 are left.
    EXPECT_EQ(listed(remaining.out), names(5, 10)) << remaining.out;
    EXPECT_NE(remaining.out.find("\n# refused in batch 3 (code 400)\na05\na06\n# never sent\n"),
              std::string::npos)
        << remaining.out;

    // An account of a refused batch that has reached the state since is done.
    tool().addAccount("a06", true);
    // No run took place in between, so the list cannot come from the record alone: the present
    // state of the accounts counts as well.
    EXPECT_EQ(listed(companion({"history", "remaining", id}).out),
              Names({"a05", "a07", "a08", "a09", "a10"}));

    const ProcessResult show = companion({"history", "show", id, "--json"});
    const std::vector<Json> shown = jsonLines(show.out);
    // One summary line and then a line for each of the five batches, so shown[n] is batch n. The
    // counts in the summary are of batches, not accounts: 2 + 1 + 2 = 5.
    ASSERT_EQ(shown.size(), 6u) << show.out;
    EXPECT_EQ(shown[0].at("state"), "ended");
    EXPECT_EQ(shown[0].at("status"), 50);
    EXPECT_EQ(shown[0].at("accepted"), 2);
    EXPECT_EQ(shown[0].at("refused"), 1);
    EXPECT_EQ(shown[0].at("never_sent"), 2);
    EXPECT_EQ(shown[3].at("outcome"), "refused");
    EXPECT_EQ(shown[3].at("accounts"), Json(Names({"a05", "a06"})));
    EXPECT_EQ(shown[5].at("outcome"), "never_sent");

    // Accepted, and the service has not changed the state yet.
    const ProcessResult status = companion({"status", "--account", "a01", "--json"});
    const std::vector<Json> account = jsonLines(status.out);
    ASSERT_GE(account.size(), 2u) << status.out;
    const std::string note = account[1].value("note", "");
    EXPECT_TRUE(note.starts_with("accepted ")) << status.out;
    EXPECT_TRUE(note.ends_with(" by run " + id + ", state not changed yet")) << note;
    EXPECT_FALSE(
        jsonLines(companion({"status", "--account", "a05", "--json"}).out)[1].contains("note"));
}

// The run is killed while the service holds batch 2's reply.
TEST_F(HistoryTest, ARunKilledWhileWaitingLeavesItsBatchUnknown) {
    sim::ScriptedAnswer slow = accepted();
    // Two seconds leave room for the loop below, which looks every 10 ms, to see the second
    // sending record and kill the run before the reply comes.
    slow.delayMs = 2000;
    tool().sm().script(kFailoverPath, {accepted(), slow});
    ChildProcess child(tool().command(tool().withLogin(failoverArgs())));
    std::vector<Json> lines;
    // Waits for up to 500 rounds of 10 ms, about five seconds. The last record alone would not do:
    // while batch 1 is out it is "sending" too, but then there are only three records.
    for (int i = 0; i < 500 && (lines.size() < 5 || lines.back().at("event") != "sending"); ++i) {
        std::this_thread::sleep_for(10ms);
        lines = fs::exists(historyFile()) ? records() : std::vector<Json>{};
    }
    ASSERT_EQ(events(lines), Names({"start", "selected", "sending", "result", "sending"}));
    // The pid comes from the record, so the signal goes to the process that writes the history and
    // not to the command started around it. SIGKILL cannot be caught, so no result or end record
    // can follow.
    ASSERT_EQ(::kill(lines[0].at("pid").get<pid_t>(), SIGKILL), 0);
    child.wait();
    const std::string id = lines[0].at("run");

    const std::vector<Json> runs = jsonLines(companion({"history", "--json"}).out);
    ASSERT_EQ(runs.size(), 1u);
    // Without an end record there is no status to give, so it is null. The one sending record
    // without a result counts as one unknown batch.
    EXPECT_EQ(runs[0].at("state"), "interrupted");
    EXPECT_EQ(runs[0].at("status"), nullptr);
    EXPECT_EQ(runs[0].at("unknown"), 1);
    const std::vector<Json> shown = jsonLines(companion({"history", "show", id, "--json"}).out);
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown[2].at("outcome"), "unknown");
    const ProcessResult remaining = companion({"history", "remaining", id});
    // Batch 2 may or may not have been carried out, so a03 and a04 are listed with the rest, but
    // under a heading that asks for a check. Only the accepted a01 and a02 are left out.
    EXPECT_EQ(listed(remaining.out), names(3, 10));
    EXPECT_NE(remaining.out.find(
                  "# outcome unknown in batch 2: check before resubmitting\na03\na04\n# never "
                  "sent\na05\n"),
              std::string::npos)
        << remaining.out;
}

TEST_F(HistoryTest, RunsAreListedNewestFirst) {
    // One refusal is scripted, and the first run uses it up at batch 1. The second run gets the
    // simulator's ordinary answer, which accepts all five batches.
    tool().sm().script(kFailoverPath, {refused()});
    ASSERT_EQ(runTool().status, 50);
    ASSERT_EQ(runTool().status, 0);
    const std::vector<Json> lines = records();
    const ProcessResult listed = companion({"history", "--json"});
    const std::vector<Json> runs = jsonLines(listed.out);
    ASSERT_EQ(runs.size(), 2u) << listed.out;
    // Both runs append to the same file, so the last record belongs to the newer run and the first
    // record to the older.
    EXPECT_EQ(runs[0].at("run"), lines.back().at("run"));
    EXPECT_EQ(runs[0].at("status"), 0);
    EXPECT_EQ(runs[0].at("accepted"), 5);
    EXPECT_EQ(runs[1].at("run"), lines.front().at("run"));
    EXPECT_EQ(runs[1].at("status"), 50);
    EXPECT_EQ(runs[0].at("selection"), kUpstream);
    EXPECT_EQ(jsonLines(companion({"history", "--json", "--limit", "1"}).out).size(), 1u);
    const ProcessResult table = companion({"history"});
    EXPECT_TRUE(table.out.starts_with("RUN ")) << table.out;

    const ProcessResult unknown = companion({"history", "show", "no-such-run"});
    EXPECT_EQ(unknown.status, 255);
    EXPECT_EQ(unknown.out, "");
    EXPECT_TRUE(unknown.err.starts_with("no run \"no-such-run\" in the history ")) << unknown.err;
}

struct BrokenHistory {
    std::string name;
    std::function<void(const fs::path& logDir, const fs::path& elsewhere)> prepare;
    bool readOnly = false;  // the history directory read-only for the run
};

class UnwritableHistoryTest : public HistoryTest,
                              public ::testing::WithParamInterface<BrokenHistory> {};

// Status and both streams are those of a run with a history, for a run that
// succeeds and for one that is refused.
TEST_P(UnwritableHistoryTest, ChangesNothingOfTheRun) {
    const fs::path logDir = tool().root() / "var" / "log" / "norvane-ulvo-failover";
    const fs::path elsewhere = tool().dir() / "elsewhere";
    fs::create_directories(elsewhere);
    // Each round makes a run with a working history first and then the same run with a broken one;
    // the first is the yardstick for the second.
    for (const bool refusing : {false, true}) {
        fs::remove_all(tool().root() / "var" / "log");
        if (refusing) {
            tool().sm().script(kFailoverPath, {accepted(), refused()});
        }
        const ProcessResult kept = runTool();
        // If the first run had left no history either, the comparison would prove nothing.
        ASSERT_TRUE(fs::exists(historyFile()));
        fs::remove_all(tool().root() / "var" / "log");
        fs::create_directories(logDir);
        GetParam().prepare(logDir, elsewhere);
        if (refusing) {
            // The first run has used up the answers. Left unset, the second would be accepted
            // throughout and end with 0 instead of 50.
            tool().sm().script(kFailoverPath, {accepted(), refused()});
        }
        Names command = tool().command(tool().withLogin(failoverArgs()));
        if (GetParam().readOnly) {
            // Goes right behind the sandbox program's name, since its options have to stand before
            // the command it runs.
            command.insert(command.begin() + 1, {"--read-only", logDir.string()});
        }
        const ProcessResult lost = runProcess(command);
        EXPECT_EQ(lost.status, kept.status);
        EXPECT_EQ(lost.out, kept.out);
        EXPECT_EQ(lost.err, kept.err);
        // Two runs that failed alike for some other reason would pass the comparisons, so the
        // expected status is checked as well.
        EXPECT_EQ(kept.status, refusing ? 50 : 0);
        // A history written through one of the links would leave a file here.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableHistoryTest,
    ::testing::Values(BrokenHistory{"ReadOnlyDirectory", [](const fs::path&, const fs::path&) {},
                                    true},
                      BrokenHistory{"FileIsALink",
                                    [](const fs::path& logDir, const fs::path& elsewhere) {
                                        fs::create_symlink(elsewhere / "target",
                                                           logDir / "history.jsonl");
                                    }},
                      BrokenHistory{"DirectoryIsALink",
                                    [](const fs::path& logDir, const fs::path& elsewhere) {
                                        // remove only takes an empty directory, which logDir still
                                        // is; the link needs the name to be free.
                                        fs::remove(logDir);
                                        fs::create_directory_symlink(elsewhere, logDir);
                                    }}),
    [](const auto& tested) { return tested.param.name; });

// On a terminal, a failed run ends with the command that shows its record,
// and a history that cannot be written is said in one line.
TEST_F(HistoryTest, OnATerminalAFailedRunNamesItsRecord) {
    tool().sm().script(kFailoverPath, {refused()});
    const TerminalResult failed = runOnTerminal(tool().command(tool().withLogin(failoverArgs())));
    EXPECT_EQ(failed.status, 50);
    const std::string id = records().front().at("run");
    // The hint comes right after the error message and carries the run's own id, so it can be used
    // as printed.
    EXPECT_NE(screenOf(failed.terminal)
                  .find("account is locked\nthe record of this run: norvane-ulvo-accounts "
                        "history show " +
                        id),
              std::string::npos)
        << screenOf(failed.terminal);

    // var/log has to be made again, as the link needs its parent; only the last directory is a
    // link here.
    fs::remove_all(tool().root() / "var" / "log");
    fs::create_directories(tool().root() / "var" / "log");
    fs::create_directory_symlink(tool().dir(), tool().root() / "var/log/norvane-ulvo-failover");
    tool().sm().script(kFailoverPath, {refused()});
    const TerminalResult lost = runOnTerminal(tool().command(tool().withLogin(failoverArgs())));
    EXPECT_EQ(lost.status, 50);
    const std::string screen = screenOf(lost.terminal);
    EXPECT_NE(screen.find("the run history could not be written: open " +
                          (tool().root() / "var/log/norvane-ulvo-failover").string() +
                          ": a symbolic link\n"),
              std::string::npos)
        << screen;
    // No record was written, so a command to show it would find nothing.
    EXPECT_EQ(screen.find("the record of this run"), std::string::npos) << screen;
}

}  // namespace

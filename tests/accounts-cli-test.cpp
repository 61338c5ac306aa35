// norvane-ulvo-accounts: its plan against what the real tool sends to the
// simulator on generated gateways, status --wait against state files that
// change over time, the instance lock seen without taking it, the batch split
// and the simulator's state writer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cmd/norvane-ulvo-accounts/command-line.h"
#include "cmd/norvane-ulvo-accounts/status.h"
#include "cmd/norvane-ulvo-failover/batches.h"
#include "sim/account-states.h"
#include "sim/mock-storage-manager.h"
#include "tests/test-support/run-process.h"
#include "tests/test-support/temp-dir.h"
#include "tests/test-support/temp-tree.h"
#include "tests/test-support/test-ca.h"
#include "tests/test-support/tool-run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Names = std::vector<std::string>;

namespace {

const std::string kAccounts = ULVO_ACCOUNTS_PATH;
const std::string kTool = ULVO_TOOL_PATH;
const std::string kSandbox = std::string(ULVO_BINARY_DIR) + "/bin/sandbox-run";
const std::string kMakeGateway = std::string(ULVO_BINARY_DIR) + "/bin/make-gateway";
const std::string kUp1 = "6f0e2c1a-7d3b-4b8e-9f1a-2c3d4e5f6a7b";
const std::string kUp2 = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

std::vector<Json> jsonLines(const std::string& text) {
    std::vector<Json> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(Json::parse(text.substr(start, end - start)));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::vector<Json> ofType(const std::vector<Json>& lines, const std::string& type) {
    std::vector<Json> found;
    for (const Json& line : lines) {
        if (line.at("type") == type) {
            found.push_back(line);
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// plan equals what a run sends

enum class Route { kUpstream, kList, kAccount };

struct EquivalenceCase {
    std::string name;
    Route route;
    std::string value;  // upstream UUID or account name; the list file for kList
    bool failover;
};

// One generated gateway for the suite, one simulator per case.
class PlanEquivalenceTest : public ::testing::TestWithParam<EquivalenceCase> {
  protected:
    static void SetUpTestSuite() {
        skip_ = tool_run::sandboxUnavailable();
        if (skip_) {
            return;
        }
        dir_ = std::make_unique<TempDir>();
        const ProcessResult made = runProcess({kMakeGateway, dir_->path().string(), "--accounts",
                                               "240", "--seed", "18", "--list-file"});
        ASSERT_EQ(made.status, 0) << made.err;
        auto pki = createTestPki(dir_->path() / "pki");
        ASSERT_TRUE(pki) << pki.error().message();
        pki_ = *pki;
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        if (skip_) {
            GTEST_SKIP() << *skip_;
        }
        sim::SimulatorConfig config;
        config.tls = true;
        config.certFile = pki_.serverCert.string();
        config.keyFile = pki_.serverKey.string();
        sm_ = std::make_unique<sim::MockStorageManager>(config);
        ASSERT_TRUE(sm_->start());
    }

    static Names selection(const EquivalenceCase& c) {
        switch (c.route) {
            case Route::kUpstream:
                return {"--upstream-uuid", c.value};
            case Route::kList:
                return {"--in", (dir_->path() / "accounts.txt").string()};
            case Route::kAccount:
                return {"--account", c.value};
        }
        return {};
    }

    static ProcessResult sandboxed(const std::string& program, const Names& args) {
        Names argv = {kSandbox,      "--etc-norvane",      (dir_->path() / "etc-norvane").string(),
                      "--ca-bundle", pki_.caCert.string(), "--",
                      program};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }

    // The accounts of every batch the simulator accepted, in order.
    std::vector<Names> sentBatches(bool failover) const {
        std::vector<Names> batches;
        for (const auto& request :
             sm_->requestsTo(failover ? "/api/infra_manager/v1/accounts:failover"
                                      : "/api/infra_manager/v1/accounts:fallback")) {
            batches.push_back(Json::parse(request.body).at("account_ids").get<Names>());
        }
        return batches;
    }

    // The -V lines that tell which account was left out, and why.
    static Names skipTraces(const std::string& err) {
        Names skips;
        std::size_t start = 0;
        while (start < err.size()) {
            const std::size_t end = err.find('\n', start);
            const std::string line = err.substr(start, end - start);
            if (line.starts_with("skipping account '")) {
                skips.push_back(line);
            }
            start = end == std::string::npos ? err.size() : end + 1;
        }
        return skips;
    }

    static inline std::optional<std::string> skip_;
    static inline std::unique_ptr<TempDir> dir_;
    static inline TestPki pki_;
    std::unique_ptr<sim::MockStorageManager> sm_;
};

TEST_P(PlanEquivalenceTest, PlanIsWhatTheRunSends) {
    const EquivalenceCase& c = GetParam();
    const std::string direction = c.failover ? "--failover" : "--failback";
    Names args = {direction, "--batch-size", "7"};
    const Names chosen = selection(c);
    args.insert(args.end(), chosen.begin(), chosen.end());

    Names planArgs = {"plan", "--json"};
    planArgs.insert(planArgs.end(), args.begin(), args.end());
    const ProcessResult plan = sandboxed(kAccounts, planArgs);

    Names runArgs = {"-V", "-s", sm_->baseUrl(), "-u", "operator", "-p", "secret"};
    runArgs.insert(runArgs.end(), args.begin(), args.end());
    const ProcessResult run = sandboxed(kTool, runArgs);

    ASSERT_EQ(plan.status, run.status) << plan.err << "\n---\n" << run.err;
    const std::vector<Json> lines = jsonLines(plan.out);
    std::vector<Names> planned;
    for (const Json& batch : ofType(lines, "batch")) {
        planned.push_back(batch.at("accounts").get<Names>());
    }
    EXPECT_EQ(planned, sentBatches(c.failover));

    Names leftOut;
    for (const Json& left : ofType(lines, "left_out")) {
        leftOut.push_back("skipping account '" + left.at("account").get<std::string>() +
                          "': " + left.at("reason").get<std::string>());
    }
    if (c.route == Route::kAccount) {
        // A single account is not skipped: the run ends with the reason.
        ASSERT_LE(leftOut.size(), 1u);
        if (!leftOut.empty()) {
            EXPECT_EQ(plan.err, run.err.substr(run.err.rfind("account '")));
        }
    } else {
        EXPECT_EQ(leftOut, skipTraces(run.err));
    }
    if (run.status != 0) {
        // Its message is the run's last line.
        EXPECT_TRUE(run.err.ends_with(plan.err)) << plan.err << "\n---\n" << run.err;
        EXPECT_TRUE(planned.empty());
    }
}

std::vector<EquivalenceCase> equivalenceCases() {
    std::vector<EquivalenceCase> cases;
    for (const bool failover : {true, false}) {
        const std::string dir = failover ? "Failover" : "Failback";
        cases.push_back({"Upstream1" + dir, Route::kUpstream, kUp1, failover});
        cases.push_back({"Upstream2" + dir, Route::kUpstream, kUp2, failover});
        cases.push_back({"ListFile" + dir, Route::kList, "", failover});
        // The first accounts of seed 18 cover every kind of state file.
        for (int i = 0; i < 8; ++i) {
            const std::string name = fmt::format("acc-{:07}", i);
            cases.push_back({"Account" + std::to_string(i) + dir, Route::kAccount, name, failover});
        }
        cases.push_back({"NoSuchAccount" + dir, Route::kAccount, "no-such", failover});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Routes, PlanEquivalenceTest, ::testing::ValuesIn(equivalenceCases()),
                         [](const auto& tested) { return tested.param.name; });

// ---------------------------------------------------------------------------
// history show equals what the simulator received

// A gateway generated from each case's seed, which also draws the direction,
// the route, the batch size and the batch the service fails, and how.
class HistoryEquivalenceTest : public PlanEquivalenceTest {
  protected:
    void SetUp() override {
        PlanEquivalenceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        const ProcessResult made =
            runProcess({kMakeGateway, gateway_.path().string(), "--accounts", "120", "--seed",
                        GetParam().name.substr(4), "--list-file"});
        ASSERT_EQ(made.status, 0) << made.err;
    }

    ProcessResult onGateway(const std::string& program, const Names& args) const {
        Names argv = {
            kSandbox,      "--etc-norvane",      (gateway_.path() / "etc-norvane").string(),
            "--ca-bundle", pki_.caCert.string(), "--",
            program};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }

    TempDir gateway_;
};

TEST_P(HistoryEquivalenceTest, HistoryShowIsWhatTheSimulatorReceived) {
    // "Draw<seed>"
    const auto seed = static_cast<unsigned>(std::stoul(GetParam().name.substr(4)));
    std::mt19937 random(seed);
    const bool failover = random() % 2 == 0;
    const bool list = random() % 2 == 0;
    const std::string batchSize = std::to_string(1 + random() % 9);
    const std::size_t failAt = random() % 6;  // 0: every batch accepted
    const unsigned kind = static_cast<unsigned>(random() % 3);
    const std::string path = failover ? "/api/infra_manager/v1/accounts:failover"
                                      : "/api/infra_manager/v1/accounts:fallback";
    if (failAt > 0) {
        std::vector<sim::ScriptedAnswer> answers(failAt - 1, {.status = 200, .body = "{}"});
        const sim::ScriptedAnswer failures[3] = {
            {.status = 400, .body = R"({"error":{"reason":"Refused","message":"no"}})"},
            {.status = 429, .body = "slow down"},
            {.status = 200, .body = "not json"}};
        answers.push_back(failures[kind]);
        sm_->script(path, answers);
    }
    const fs::path history =
        gateway_.path() / "gateway" / "var" / "log" / "norvane-ulvo-failover" / "history.jsonl";

    Names args = {"-s",
                  sm_->baseUrl(),
                  "-u",
                  "operator",
                  "-p",
                  "secret",
                  failover ? "--failover" : "--failback",
                  "--batch-size",
                  batchSize};
    if (list) {
        args.insert(args.end(), {"--in", (gateway_.path() / "accounts.txt").string()});
    } else {
        args.insert(args.end(), {"--upstream-uuid", GetParam().value});
    }
    const ProcessResult run = onGateway(kTool, args);
    ASSERT_TRUE(fs::exists(history)) << run.err;
    const std::string id =
        jsonLines(runProcess({"/usr/bin/head", "-1", history.string()}).out).at(0).at("run");
    const ProcessResult show = onGateway(kAccounts, {"history", "show", id, "--json"});
    ASSERT_EQ(show.status, 0) << show.err;
    const std::vector<Json> lines = jsonLines(show.out);
    std::vector<Names> recorded;
    std::vector<std::string> outcomes;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].at("outcome") != "never_sent") {
            recorded.push_back(lines[i].at("accounts").get<Names>());
            outcomes.push_back(lines[i].at("outcome"));
        }
    }
    std::vector<Names> received;
    for (const auto& request : sm_->requestsTo(path)) {
        received.push_back(Json::parse(request.body).at("account_ids").get<Names>());
    }
    EXPECT_EQ(recorded, received) << run.err;
    EXPECT_EQ(lines.at(0).at("status"), run.status);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const bool failed = i + 1 == failAt;
        EXPECT_EQ(outcomes[i], !failed ? "accepted" : kind == 2 ? "unknown" : "refused") << i;
    }
}

// Each case is one draw, named after its seed, on the upstream of its value.
std::vector<EquivalenceCase> historyCases() {
    std::vector<EquivalenceCase> cases;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        cases.push_back(
            {"Draw" + std::to_string(seed), Route::kUpstream, seed % 2 ? kUp1 : kUp2, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Draws, HistoryEquivalenceTest, ::testing::ValuesIn(historyCases()),
                         [](const auto& tested) { return tested.param.name; });

// ---------------------------------------------------------------------------
// status --wait against state files that change over time

class StatusWaitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root() / "var" / "files");
        for (const char* name : {"a", "b", "c"}) {
            setState(name, false);
        }
    }

    fs::path root() const { return dir_.path() / "gateway"; }

    void setState(const std::string& name, bool failover) {
        writeFile(root() / "var" / "files" / name / ".info",
                  "rp.home-dc-uid = " + kUp1 + "\nfailover = " + (failover ? "1" : "0") + "\n");
    }

    TempDir dir_;
    GatewaySettings settings_ = GatewaySettings::withRoot((dir_.path() / "gateway").string());
};

struct WaitCase {
    std::string name;
    // Accounts set to failover before the n-th reading (0 is the first).
    std::map<int, Names> changes;
    std::chrono::seconds limit;
    bool reached;
    Names stragglers;
    int readings;
};

class StatusWaitCaseTest : public StatusWaitTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(StatusWaitCaseTest, EndsWhenAllReachTheStateOrTimeRunsOut) {
    const WaitCase& c = GetParam();
    auto now = std::chrono::steady_clock::time_point{};
    int readings = 0;
    const auto apply = [&] {
        if (auto it = c.changes.find(readings); it != c.changes.end()) {
            for (const std::string& name : it->second) {
                setState(name, true);
            }
        }
    };
    apply();
    WaitClock clock{.now = [&] { return now; },
                    .sleep =
                        [&](std::chrono::milliseconds d) {
                            now += d;
                            ++readings;
                            apply();
                        },
                    .interval = 2s};
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    const auto outcome = waitForState(
        Selection{.in = dir_.write("list.txt", "a\nb\n# c is not waited for\na\n")}, true, c.limit,
        clock,
        [&](std::size_t reached, std::size_t total) { progress.emplace_back(reached, total); });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->reached, c.reached);
    Names stragglers;
    for (const AccountStatus& account : outcome->last) {
        if (!hasReached(account, true)) {
            stragglers.push_back(account.account);
        }
    }
    EXPECT_EQ(stragglers, c.stragglers);
    EXPECT_EQ(static_cast<int>(progress.size()), c.readings);
    EXPECT_EQ(progress.back().second, 2u) << "a name listed twice is one account";
    EXPECT_LE(now - std::chrono::steady_clock::time_point{}, c.limit) << "waited past the limit";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusWaitCaseTest,
    ::testing::Values(WaitCase{"AlreadyThere", {{0, {"a", "b"}}}, 10s, true, {}, 1},
                      WaitCase{"OneByOne", {{1, {"a"}}, {3, {"b"}}}, 10s, true, {}, 4},
                      WaitCase{"RunsOutWithStragglers", {{1, {"a"}}}, 5s, false, {"b"}, 4},
                      WaitCase{"NoTimeAtAll", {}, 0s, false, {"a", "b"}, 1},
                      WaitCase{"LastChanceAtTheLimit", {{3, {"a", "b"}}}, 5s, true, {}, 4}),
    [](const auto& tested) { return tested.param.name; });

TEST_F(StatusWaitTest, AStateFileThatCannotBeReadIsAStragglerWithItsReason) {
    writeFile(root() / "var" / "files" / "b" / ".info", "failover\n");
    setState("a", true);
    auto now = std::chrono::steady_clock::time_point{};
    WaitClock clock{.now = [&] { return now; },
                    .sleep = [&](std::chrono::milliseconds d) { now += d; }};
    const auto outcome = waitForState(Selection{.upstreamUuid = kUp1}, true, 4s, clock);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->reached);
    ASSERT_EQ(outcome->last.size(), 3u);
    EXPECT_EQ(outcome->last[1].account, "b");
    ASSERT_FALSE(outcome->last[1].state.has_value());
    EXPECT_EQ(outcome->last[1].state.error().message(),
              "failed to parse .info file: invalid config file: invalid argument");
}

// ---------------------------------------------------------------------------
// The binary: exit statuses, stragglers, and a run holding the lock

class AccountsBinaryTest : public StatusWaitTest {
  protected:
    void SetUp() override {
        skip_ = tool_run::sandboxUnavailable();
        if (skip_) {
            GTEST_SKIP() << *skip_;
        }
        StatusWaitTest::SetUp();
        writeFile(root() / "conf.d" / "rp",
                  "rp.enable = yes\nrp.upstreams[" + kUp1 + "].address = 192.0.2.10:443\n");
        writeFile(dir_.path() / "etc-norvane" / "ulvo.config",
                  "root_dir = " + root().string() + "\n");
    }

    ProcessResult run(const Names& args) {
        Names argv = {kSandbox, "--etc-norvane", (dir_.path() / "etc-norvane").string(), "--",
                      kAccounts};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }

    fs::path lockPath() const { return root() / "var" / "lock" / "-norvane-ulvo-failover.lock"; }

    std::optional<std::string> skip_;
};

TEST_F(AccountsBinaryTest, WaitEndsWithOneAndNamesTheStragglers) {
    setState("a", true);
    const ProcessResult r =
        run({"status", "--upstream-uuid", kUp1, "--wait", "0", "--until", "failover"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out,
              "ACCOUNT  STATE            HOME UPSTREAM\n"
              "b        not in failover  " +
                  kUp1 +
                  "\n"
                  "c        not in failover  " +
                  kUp1 +
                  "\n"
                  "3 accounts: 1 in failover, 2 not in failover, 0 unreadable\n"
                  "2 accounts not in failover state after 0 s\n");
    EXPECT_EQ(r.err, "") << "nothing extra off a terminal";

    const ProcessResult json =
        run({"status", "--account", "a", "--wait", "9", "--until", "failover", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const std::vector<Json> summary = ofType(jsonLines(json.out), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].at("reached"), true);
    EXPECT_EQ(summary[0].at("stragglers"), Json::array());
}

// On a terminal (script(1) gives the program one) the count is shown as it goes,
// on the line it then clears.
TEST_F(AccountsBinaryTest, WaitShowsTheCountOnATerminal) {
    if (access("/usr/bin/script", X_OK) != 0) {
        GTEST_SKIP() << "script(1) is not installed";
    }
    setState("a", true);
    const std::string command = kSandbox + " --etc-norvane " +
                                (dir_.path() / "etc-norvane").string() + " -- " + kAccounts +
                                " status --upstream-uuid " + kUp1 + " --wait 0 --until failover";
    const ProcessResult r = runProcess({"/usr/bin/script", "-qec", command, "/dev/null"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\r\33[Kwaiting: 1 of 3 accounts in failover state\r\33[K"),
              std::string::npos)
        << r.out;
}

TEST_F(AccountsBinaryTest, ReadsOnlyAndTellsWhichProcessHoldsTheLock) {
    const ProcessResult free = run({"status", "--account", "a", "--json"});
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_EQ(
        jsonLines(free.out).front(),
        Json({{"type", "lock"}, {"path", lockPath().string()}, {"held", false}, {"pid", nullptr}}));
    EXPECT_FALSE(fs::exists(root() / "var" / "lock")) << "it made the lock directory";

    fs::create_directories(lockPath().parent_path());
    LockHolder holder(lockPath().string());
    const ProcessResult held = run({"plan", "--failover", "--account", "a"});
    EXPECT_EQ(held.status, 0) << held.err;
    const std::string first = held.out.substr(0, held.out.find('\n'));
    EXPECT_TRUE(
        first.starts_with("a run holds the instance lock " + lockPath().string() + " (process "))
        << first;
    const ProcessResult json = run({"status", "--account", "a", "--json"});
    const Json lock = jsonLines(json.out).front();
    EXPECT_EQ(lock.at("held"), true);
    EXPECT_GT(lock.at("pid").get<int>(), 0);
    EXPECT_NE(lock.at("pid").get<int>(), getpid());
}

struct ExitCase {
    std::string name;
    Names args;
    int status;
    std::string errStart;
};

class AccountsExitTest : public AccountsBinaryTest,
                         public ::testing::WithParamInterface<ExitCase> {};

TEST_P(AccountsExitTest, EndsWithItsDocumentedStatus) {
    const ExitCase& c = GetParam();
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccountsExitTest,
    ::testing::Values(
        ExitCase{"Help", {"--help"}, 0, ""},
        ExitCase{"NoCommand", {}, 2, "norvane-ulvo-accounts: no command given\n"},
        ExitCase{"UnknownOption",
                 {"status", "--account", "a", "--bogus"},
                 2,
                 "norvane-ulvo-accounts: unknown option \"--bogus\""},
        ExitCase{"TwoSelections",
                 {"status", "--account", "a", "--in", "x"},
                 2,
                 "norvane-ulvo-accounts: give exactly one of"},
        ExitCase{"PlanWithoutDirection",
                 {"plan", "--account", "a"},
                 2,
                 "norvane-ulvo-accounts: plan needs exactly one of --failover and --failback"},
        ExitCase{"BatchSizeOutOfRange",
                 {"plan", "--failover", "--account", "a", "--batch-size", "101"},
                 2,
                 "norvane-ulvo-accounts: --batch-size"},
        ExitCase{"WaitWithoutUntil",
                 {"status", "--account", "a", "--wait", "3"},
                 2,
                 "norvane-ulvo-accounts: --wait and --until go together"},
        ExitCase{"UnknownUpstream",
                 {"status", "--upstream-uuid", "nope"},
                 255,
                 "upstream UUID 'nope' not found in rp config\n"},
        ExitCase{"MissingListFile",
                 {"status", "--in", "/nonexistent/list"},
                 255,
                 "failed to read accounts from file: failed to open file /nonexistent/list: "},
        ExitCase{"SingleAccountARunRefuses",
                 {"plan", "--failback", "--account", "c"},
                 255,
                 "account 'c': account is not in failover state\n"},
        ExitCase{"NothingToSend",
                 {"plan", "--failback", "--upstream-uuid", kUp1},
                 255,
                 "no valid accounts found to process\n"}),
    [](const auto& tested) { return tested.param.name; });

TEST_F(AccountsBinaryTest, RefusesANodeThatIsNotTheReverseProxyLikeARun) {
    writeFile(root() / "conf.d" / "rp", "rp.enable = no\n");
    const ProcessResult r = run({"status", "--account", "a"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "must be run on the ULVO reverse proxy\n");
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------------------
// The batch split both programs use

struct SplitCase {
    std::size_t total;
    std::int64_t size;
    std::vector<Batch> batches;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, CutsConsecutiveBatchesOfTheSize) {
    EXPECT_EQ(splitIntoBatches(GetParam().total, GetParam().size), GetParam().batches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(SplitCase{0, 100, {}}, SplitCase{1, 100, {{0, 1, 1}}},
                      SplitCase{100, 100, {{0, 100, 1}}},
                      SplitCase{101, 100, {{0, 100, 1}, {100, 101, 2}}},
                      SplitCase{250, 100, {{0, 100, 1}, {100, 200, 2}, {200, 250, 3}}},
                      SplitCase{3, 1, {{0, 1, 1}, {1, 2, 2}, {2, 3, 3}}}));

// ---------------------------------------------------------------------------
// The simulator's state writer

struct StateWriteCase {
    std::string name;
    std::string before;
    bool failover;
    std::string after;
};

class StateWriteTest : public ::testing::TestWithParam<StateWriteCase> {};

TEST_P(StateWriteTest, SetsTheFailoverKeyAndKeepsTheRest) {
    const StateWriteCase& c = GetParam();
    TempDir root;
    const fs::path info = root.path() / "var" / "files" / "acct" / ".info";
    writeFile(info, c.before);
    ASSERT_TRUE(sim::setAccountFailoverState(root.path(), "acct", c.failover).has_value());
    EXPECT_EQ(readFile(info), c.after);
    // Neither a missing account nor a name outside the account-files directory is made.
    ASSERT_TRUE(sim::setAccountFailoverState(root.path(), "ghost", c.failover).has_value());
    ASSERT_TRUE(sim::setAccountFailoverState(root.path(), "../../x", c.failover).has_value());
    EXPECT_FALSE(fs::exists(root.path() / "var" / "files" / "ghost"));
    EXPECT_FALSE(fs::exists(root.path() / "x"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateWriteTest,
    ::testing::Values(
        StateWriteCase{"Replaced", "rp.home-dc-uid = u\nfailover = 0\nquota = 1\n", true,
                       "rp.home-dc-uid = u\nfailover = 1\nquota = 1\n"},
        StateWriteCase{"ReplacedWithBlanks", "  failover\t=  1\n", false, "failover = 0\n"},
        StateWriteCase{"Added", "rp.home-dc-uid = u\n", true, "rp.home-dc-uid = u\nfailover = 1\n"},
        StateWriteCase{"OtherKeyLeftAlone", "failover-count = 3\n", true,
                       "failover-count = 3\nfailover = 1\n"}),
    [](const auto& tested) { return tested.param.name; });

TEST(StateWriterTest, SetsTheStateOfAnAcceptedBatchAfterTheDelay) {
    TempDir root;
    const fs::path info = root.path() / "var" / "files" / "acct" / ".info";
    writeFile(info, "failover = 0\n");
    {
        sim::AccountStateWriter writer(root.path(), 0ms);
        writer.accepted(true, {"acct"});
    }  // the writer finishes what is pending before it ends
    EXPECT_EQ(readFile(info), "failover = 1\n");
}

}  // namespace

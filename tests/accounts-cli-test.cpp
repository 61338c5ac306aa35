// norvane-ulvo-accounts: its plan against what the real tool sends to the
// simulator on generated gateways, status --wait against state files that
// change over time, the instance lock seen without taking it, the batch split
// and the simulator's state writer.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/norvane-ulvo-accounts/command-line.h"
#include "cmd/norvane-ulvo-accounts/status.h"
#include "gateway/batches.h"
#include "sim/account-states.h"
#include "sim/mock-storage-manager.h"
#include "tests/test-support/build-paths.h"
#include "tests/test-support/run-process.h"
#include "tests/test-support/temp-dir.h"
#include "tests/test-support/temp-tree.h"
#include "tests/test-support/terminal-run.h"
#include "tests/test-support/test-ca.h"
#include "tests/test-support/tool-run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Names = std::vector<std::string>;

namespace {

const std::string kAccounts = build_paths::program("norvane-ulvo-accounts").string();
const std::string kTool = build_paths::program("norvane-ulvo-failover").string();
// Takes its own options up to "--" and then the program to run with its arguments; the helpers
// below build their command lines in that order.
const std::string kSandbox = build_paths::program("sandbox-run").string();
const std::string kMakeGateway = build_paths::program("make-gateway").string();
const std::string kMakeTestPki = build_paths::program("make-test-pki").string();
// The generated gateways are selected by these two upstreams, although make-gateway is not told of
// them, so they must match what it writes. The letter-case test also needs kUp1 to contain
// lower-case letters.
const std::string kUp1 = "6f0e2c1a-7d3b-4b8e-9f1a-2c3d4e5f6a7b";
const std::string kUp2 = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Parses one JSON value per line. A last line without a line end counts as well: "{}\n[1]" gives
// two values. A blank line or other text makes parse throw, which fails the calling test.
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
        // A line without a "type" member makes at() throw, so output of the wrong form fails the
        // test instead of being passed over.
        if (line.at("type") == type) {
            found.push_back(line);
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// plan equals what a run sends

enum class Route { kUpstream, kList, kAccount };

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. HistoryEquivalenceTest also reads its seed from it.
struct EquivalenceCase {
    std::string name;
    Route route;
    std::string value;  // upstream UUID or account name; the list file for kList
    bool failover;
};

// One generated gateway for the suite, one simulator per case.
class PlanEquivalenceTest : public ::testing::TestWithParam<EquivalenceCase> {
  protected:
    // Runs once for each test suite built on this fixture, including those of
    // HistoryEquivalenceTest, which inherits it; TearDownTestSuite drops the directory in between.
    // Without a sandbox only skip_ is set and dir_ stays null, so nothing may touch dir_ before
    // SetUp has looked at skip_.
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
        // The run is given the CA of this certificate through --ca-bundle in sandboxed(), so
        // certificate and bundle must come from the same test PKI.
        config.tls = true;
        config.certFile = pki_.serverCert.string();
        config.keyFile = pki_.serverKey.string();
        sm_ = std::make_unique<sim::MockStorageManager>(config);
        ASSERT_TRUE(sm_->start());
    }

    // Gives the options that select the case's accounts. The list route takes no value from the
    // case: it reads the accounts.txt of the shared gateway.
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

    // Runs program on the suite's shared gateway. Everything before "--" is for sandbox-run, so
    // args must be added after the program's name.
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
            // The simulator records a request whatever it answers. Received and accepted batches
            // are the same here because this fixture scripts no failing answers.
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
            // The test rebuilds these lines from plan's JSON, so this prefix and the text put
            // together there must change together.
            if (line.starts_with("skipping account '")) {
                skips.push_back(line);
            }
            start = end == std::string::npos ? err.size() : end + 1;
        }
        return skips;
    }

    // Shared by the whole suite, since making a gateway and a PKI for each case would repeat the
    // same work. The simulator below is not static: each case needs a request record that starts
    // empty.
    static inline std::optional<std::string> skip_;
    static inline std::unique_ptr<TempDir> dir_;
    static inline TestPki pki_;
    std::unique_ptr<sim::MockStorageManager> sm_;
};

// Gives the same selection and batch size to plan --json and to the real tool, then compares the
// exit statuses, the batches with the account_ids of the received requests, and the accounts left
// out with the tool's messages.
TEST_P(PlanEquivalenceTest, PlanIsWhatTheRunSends) {
    const EquivalenceCase& c = GetParam();
    const std::string direction = c.failover ? "--failover" : "--failback";
    // A small size makes the comparison cover where batches are cut, not only which accounts are
    // sent: 20 accounts become batches of 7, 7 and 6.
    Names args = {direction, "--batch-size", "7"};
    const Names chosen = selection(c);
    args.insert(args.end(), chosen.begin(), chosen.end());

    Names planArgs = {"plan", "--json"};
    planArgs.insert(planArgs.end(), args.begin(), args.end());
    const ProcessResult plan = sandboxed(kAccounts, planArgs);

    // -V is needed for the tool to write the skip lines that skipTraces collects. The login may be
    // anything, because the simulator is configured without an expected user or password.
    Names runArgs = {"-V", "-s", sm_->baseUrl(), "-u", "operator", "-p", "secret"};
    runArgs.insert(runArgs.end(), args.begin(), args.end());
    const ProcessResult run = sandboxed(kTool, runArgs);

    ASSERT_EQ(plan.status, run.status) << plan.err << "\n---\n" << run.err;
    const std::vector<Json> lines = jsonLines(plan.out);
    std::vector<Names> planned;
    for (const Json& batch : ofType(lines, "batch")) {
        planned.push_back(batch.at("accounts").get<Names>());
    }
    // Compares the order of the batches and of the accounts within them, as well as their content.
    EXPECT_EQ(planned, sentBatches(c.failover));

    Names leftOut;
    for (const Json& left : ofType(lines, "left_out")) {
        // Puts the tool's line together from the JSON fields: account acc-0000003 with reason R
        // becomes skipping account 'acc-0000003': R.
        leftOut.push_back("skipping account '" + left.at("account").get<std::string>() +
                          "': " + left.at("reason").get<std::string>());
    }
    if (c.route == Route::kAccount) {
        // A single account is not skipped: the run ends with the reason.
        ASSERT_LE(leftOut.size(), 1u);
        if (!leftOut.empty()) {
            // -V writes other lines first, so only the text from the last "account '" to the end
            // is compared. Without such text rfind gives npos and substr throws, which fails the
            // test.
            EXPECT_EQ(plan.err, run.err.substr(run.err.rfind("account '")));
        }
    } else {
        EXPECT_EQ(leftOut, skipTraces(run.err));
    }
    if (run.status != 0) {
        // Its message is the run's last line.
        EXPECT_TRUE(run.err.ends_with(plan.err)) << plan.err << "\n---\n" << run.err;
        // Together with the comparison of batches above, this also shows that a failing run sent
        // no request.
        EXPECT_TRUE(planned.empty());
    }
}

// Makes 12 cases for each direction, 24 in all: two upstreams, the list file, eight single
// accounts and one account that does not exist. The direction at the end of the name keeps the
// names unique.
std::vector<EquivalenceCase> equivalenceCases() {
    std::vector<EquivalenceCase> cases;
    for (const bool failover : {true, false}) {
        const std::string dir = failover ? "Failover" : "Failback";
        cases.push_back({"Upstream1" + dir, Route::kUpstream, kUp1, failover});
        cases.push_back({"Upstream2" + dir, Route::kUpstream, kUp2, failover});
        cases.push_back({"ListFile" + dir, Route::kList, "", failover});
        // The first accounts of seed 18 cover every kind of state file.
        for (int i = 0; i < 8; ++i) {
            // Pads the number to seven digits, the form of the generated names: 3 gives
            // acc-0000003.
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
        // GTEST_SKIP in the base's SetUp returns from that function only. Without this check the
        // code would go on and run make-gateway for a test that is already skipped.
        if (IsSkipped()) {
            return;
        }
        // substr(4) cuts off "Draw", so the case Draw3 gets a gateway made from seed 3. It lies in
        // gateway_, apart from the suite's shared gateway, while the simulator and the PKI are
        // those of the base.
        const ProcessResult made =
            runProcess({kMakeGateway, gateway_.path().string(), "--accounts", "120", "--seed",
                        GetParam().name.substr(4), "--list-file"});
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // Like sandboxed(), but on the case's own gateway. The run and history show must both go
    // through here, or they would look at different history files.
    ProcessResult onGateway(const std::string& program, const Names& args) const {
        Names argv = {
            kSandbox,      "--etc-norvane",      (gateway_.path() / "etc-norvane").string(),
            "--ca-bundle", pki_.caCert.string(), "--",
            program};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }

    // New for each case, so the history file begins with the run that the case makes.
    TempDir gateway_;
};

// Makes one run with drawn options against a simulator that may fail one batch, then reads the run
// back with history show and compares it with the requests received.
TEST_P(HistoryEquivalenceTest, HistoryShowIsWhatTheSimulatorReceived) {
    // "Draw<seed>"
    const auto seed = static_cast<unsigned>(std::stoul(GetParam().name.substr(4)));
    // The standard fixes this generator's sequence, and the plain remainders below keep the draws
    // the same with every library. The order of the draws matters: one more in the middle changes
    // all later ones for every seed.
    std::mt19937 random(seed);
    const bool failover = random() % 2 == 0;
    const bool list = random() % 2 == 0;
    // Gives a size from 1 to 9.
    const std::string batchSize = std::to_string(1 + random() % 9);
    const std::size_t failAt = random() % 6;  // 0: every batch accepted
    const unsigned kind = static_cast<unsigned>(random() % 3);
    const std::string path = failover ? "/api/infra_manager/v1/accounts:failover"
                                      : "/api/infra_manager/v1/accounts:fallback";
    if (failAt > 0) {
        // failAt counts batches from 1: for 3 the script is 200, 200, failure. Requests after that
        // get the default answer again. If the run makes fewer batches than failAt, the failure is
        // never used and every batch is accepted.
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
    // show needs the run's id, and the first line of the history file carries it. An empty file
    // makes at(0) throw, which fails the test.
    const std::string id =
        jsonLines(runProcess({"/usr/bin/head", "-1", history.string()}).out).at(0).at("run");
    const ProcessResult show = onGateway(kAccounts, {"history", "show", id, "--json"});
    ASSERT_EQ(show.status, 0) << show.err;
    const std::vector<Json> lines = jsonLines(show.out);
    std::vector<Names> recorded;
    std::vector<std::string> outcomes;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // A batch that was never sent cannot be among the simulator's requests, so it is left out
        // before the lists are compared.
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
        // i counts from 0 and failAt from 1, so failAt 2 marks outcomes[1]; failAt 0 marks none.
        // The 400 and 429 answers must be recorded as refused. A 200 whose body is not JSON must
        // be recorded as unknown, since it does not tell whether the service took the batch.
        const bool failed = i + 1 == failAt;
        EXPECT_EQ(outcomes[i], !failed ? "accepted" : kind == 2 ? "unknown" : "refused") << i;
    }
}

// Each case is one draw, named after its seed, on the upstream of its value.
std::vector<EquivalenceCase> historyCases() {
    std::vector<EquivalenceCase> cases;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        // Odd seeds take kUp1 and even ones kUp2. The value matters only when the test draws the
        // upstream route; the list route reads accounts.txt instead.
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
    // Starts every test with accounts a, b and c, all with home upstream kUp1 and none in
    // failover. The totals and tables expected further down count on exactly these three.
    void SetUp() override {
        fs::create_directories(root() / "var" / "files");
        for (const char* name : {"a", "b", "c"}) {
            setState(name, false);
        }
    }

    fs::path root() const { return dir_.path() / "gateway"; }

    // Writes the whole state file anew, so whatever a test had put there is lost and the home
    // upstream is kUp1 again. A name that has no state file yet gets one, which is how tests add
    // accounts.
    void setState(const std::string& name, bool failover) {
        writeFile(root() / "var" / "files" / name / ".info",
                  "rp.home-dc-uid = " + kUp1 + "\nfailover = " + (failover ? "1" : "0") + "\n");
    }

    TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    GatewaySettings settings_ = GatewaySettings::withRoot((dir_.path() / "gateway").string());
};

struct WaitCase {
    std::string name;
    // Accounts set to failover before the n-th reading (0 is the first).
    std::map<int, Names> changes;
    std::chrono::seconds limit;
    bool reached;
    Names stragglers;
    // The number of progress reports expected: one for the reading at the start and one for the
    // reading after each sleep.
    int readings;
};

class StatusWaitCaseTest : public StatusWaitTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(StatusWaitCaseTest, EndsWhenAllReachTheStateOrTimeRunsOut) {
    const WaitCase& c = GetParam();
    // The clock moves only when the wait sleeps, so a limit of 10 s takes no real time and the
    // number of readings is exact.
    auto now = std::chrono::steady_clock::time_point{};
    int readings = 0;
    // Puts in place what is due before the reading with the current number; numbers without an
    // entry change nothing.
    const auto apply = [&] {
        if (auto it = c.changes.find(readings); it != c.changes.end()) {
            for (const std::string& name : it->second) {
                setState(name, true);
            }
        }
    };
    // The first reading comes before any sleep, so the changes for reading 0 must be made here.
    apply();
    WaitClock clock{.now = [&] { return now; },
                    .sleep =
                        [&](std::chrono::milliseconds d) {
                            // The time, the number and the files all change before sleep returns,
                            // so the next reading sees the state meant for it.
                            now += d;
                            ++readings;
                            apply();
                        },
                    .interval = 2s};
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    // The list names a twice and mentions c only in a comment line, so the wait covers two
    // accounts.
    const auto outcome = waitForState(
        Selection{.in = dir_.write("list.txt", "a\nb\n# c is not waited for\na\n")}, true, c.limit,
        clock,
        [&](std::size_t reached, std::size_t total) { progress.emplace_back(reached, total); });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->reached, c.reached);
    // Works out from the last reading who is missing, so a wait that reports success while an
    // account is not there yet fails here as well.
    Names stragglers;
    for (const AccountStatus& account : outcome->last) {
        if (!hasReached(account, true)) {
            stragglers.push_back(account.account);
        }
    }
    EXPECT_EQ(stragglers, c.stragglers);
    EXPECT_EQ(static_cast<int>(progress.size()), c.readings);
    EXPECT_EQ(progress.back().second, 2u) << "a name listed twice is one account";
    // The last sleep has to be cut short when the interval does not divide the limit: for 2 s and
    // 5 s it lasts 1 s.
    EXPECT_LE(now - std::chrono::steady_clock::time_point{}, c.limit) << "waited past the limit";
}

// With the interval of 2 s and a limit of 5 s the readings fall at 0, 2, 4 and 5 s, hence the 4 in
// RunsOutWithStragglers. LastChanceAtTheLimit changes the files before reading 3, the one at 5 s,
// and must still succeed. In OneByOne b follows before reading 3, at 6 s, which also makes 4
// readings. A limit of 0 s still allows one reading.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusWaitCaseTest,
    ::testing::Values(WaitCase{"AlreadyThere", {{0, {"a", "b"}}}, 10s, true, {}, 1},
                      WaitCase{"OneByOne", {{1, {"a"}}, {3, {"b"}}}, 10s, true, {}, 4},
                      WaitCase{"RunsOutWithStragglers", {{1, {"a"}}}, 5s, false, {"b"}, 4},
                      WaitCase{"NoTimeAtAll", {}, 0s, false, {"a", "b"}, 1},
                      WaitCase{"LastChanceAtTheLimit", {{3, {"a", "b"}}}, 5s, true, {}, 4}),
    [](const auto& tested) { return tested.param.name; });

TEST_F(StatusWaitTest, AStateFileThatCannotBeReadIsAStragglerWithItsReason) {
    // A line without "=" cannot be parsed, and the file no longer names a home upstream either.
    writeFile(root() / "var" / "files" / "b" / ".info", "failover\n");
    setState("a", true);
    auto now = std::chrono::steady_clock::time_point{};
    // Sleeping must move the time on, or the wait would never come to its limit. The interval is
    // left at WaitClock's default.
    WaitClock clock{.now = [&] { return now; },
                    .sleep = [&](std::chrono::milliseconds d) { now += d; }};
    const auto outcome = waitForState(Selection{.upstreamUuid = kUp1}, true, 4s, clock);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->reached);
    // b is listed among the accounts of kUp1 although its upstream cannot be read: an unreadable
    // account is reported, not dropped.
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
    // Looks for the sandbox before any file is made. Fixtures derived from this one use this SetUp
    // unchanged, so a skip here skips their tests too.
    void SetUp() override {
        skip_ = tool_run::sandboxUnavailable();
        if (skip_) {
            GTEST_SKIP() << *skip_;
        }
        StatusWaitTest::SetUp();
        // Makes the node a reverse proxy whose only configured upstream is kUp1. Tests that need
        // another setup write this file again.
        writeFile(root() / "conf.d" / "rp",
                  "rp.enable = yes\nrp.upstreams[" + kUp1 + "].address = 192.0.2.10:443\n");
        // The program is given only the directory of this file, through --etc-norvane, and finds
        // the gateway by its root_dir.
        writeFile(dir_.path() / "etc-norvane" / "ulvo.config",
                  "root_dir = " + root().string() + "\n");
    }

    // Runs norvane-ulvo-accounts on this test's gateway. No CA bundle is passed, as this fixture
    // starts no simulator.
    ProcessResult run(const Names& args) {
        Names argv = {kSandbox, "--etc-norvane", (dir_.path() / "etc-norvane").string(), "--",
                      kAccounts};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }

    // Only names the path. Neither the file nor its directory is made, because one test checks
    // that the program does not make them either.
    fs::path lockPath() const { return root() / "var" / "lock" / "-norvane-ulvo-failover.lock"; }

    std::optional<std::string> skip_;
};

TEST_F(AccountsBinaryTest, WaitEndsWithOneAndNamesTheStragglers) {
    setState("a", true);
    // A wait of 0 takes one reading and ends at once, with status 1 because b and c are not in
    // failover. The table then lists only those two; a appears just in the counts.
    const ProcessResult r =
        run({"status", "--upstream-uuid", kUp1, "--wait", "0", "--until", "failover"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out,
              "ACCOUNT  STATE   HOME UPSTREAM\n"
              "b        normal  " +
                  kUp1 +
                  "\n"
                  "c        normal  " +
                  kUp1 +
                  "\n"
                  "3 accounts: 1 in failover, 2 not in failover, 0 unreadable\n"
                  "2 accounts not in failover state after 0 s\n");
    EXPECT_EQ(r.err, "") << "nothing extra off a terminal";

    // a is in failover already, so the wait ends at the first reading and the test does not take 9
    // s.
    const ProcessResult json =
        run({"status", "--account", "a", "--wait", "9", "--until", "failover", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const std::vector<Json> summary = ofType(jsonLines(json.out), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].at("reached"), true);
    // The member must be there as an empty list, so that a script can read it without a special
    // case.
    EXPECT_EQ(summary[0].at("stragglers"), Json::array());
}

// On a terminal (script(1) gives the program one) the count is shown as it goes,
// on the line it then clears.
TEST_F(AccountsBinaryTest, WaitShowsTheCountOnATerminal) {
    if (access("/usr/bin/script", X_OK) != 0) {
        GTEST_SKIP() << "script(1) is not installed";
    }
    setState("a", true);
    // script -c hands one string to a shell, so the words are joined unquoted. This works as long
    // as the paths hold no blanks or characters special to the shell.
    const std::string command = kSandbox + " --etc-norvane " +
                                (dir_.path() / "etc-norvane").string() + " -- " + kAccounts +
                                " status --upstream-uuid " + kUp1 + " --wait 0 --until failover";
    // -e passes on the exit status of the command, without which the 1 expected below would be
    // lost. -q leaves out script's own messages, and the typescript goes to /dev/null.
    const ProcessResult r = runProcess({"/usr/bin/script", "-qec", command, "/dev/null"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // "\r\33[K" goes back to the first column and clears the line. It must come before the count,
    // to replace an older one, and after it, so that nothing stays on the screen.
    EXPECT_NE(r.out.find("\r\33[Kwaiting: 1 of 3 accounts in failover state\r\33[K"),
              std::string::npos)
        << r.out;
}

TEST_F(AccountsBinaryTest, ReadsOnlyAndTellsWhichProcessHoldsTheLock) {
    const ProcessResult free = run({"status", "--account", "a", "--json"});
    EXPECT_EQ(free.status, 0) << free.err;
    // Compares the whole object: with no holder, pid and command must be present as null, not
    // missing.
    EXPECT_EQ(jsonLines(free.out).front(), Json({{"v", 1},
                                                 {"type", "lock"},
                                                 {"path", lockPath().string()},
                                                 {"held", false},
                                                 {"pid", nullptr},
                                                 {"command", nullptr}}));
    EXPECT_FALSE(fs::exists(root() / "var" / "lock")) << "it made the lock directory";

    // The directory has to be made here, as the check above has just shown that the program leaves
    // it alone.
    fs::create_directories(lockPath().parent_path());
    // Holds the lock until the end of the test, so every run below sees it taken.
    LockHolder holder(lockPath().string());
    const ProcessResult json = run({"status", "--account", "a", "--json"});
    const Json lock = jsonLines(json.out).front();
    EXPECT_EQ(lock.at("held"), true);
    const int pid = lock.at("pid").get<int>();
    EXPECT_GT(pid, 0);
    EXPECT_NE(pid, getpid());
    // The holder is a child of this test program, under its name.
    EXPECT_EQ(lock.at("command"), "accounts-cli-test");

    // For people the note is on standard error; standard output stays the report.
    const ProcessResult held = run({"plan", "--failover", "--account", "a"});
    // A held lock is only reported: plan still ends with 0 and prints its table.
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(held.err, "process " + std::to_string(pid) +
                            " (accounts-cli-test) holds the instance lock " + lockPath().string() +
                            "\n");
    EXPECT_TRUE(held.out.starts_with("BATCH  ACCOUNT\n")) << held.out;
    const ProcessResult names = run({"plan", "--failover", "--account", "a", "--names"});
    // With --names the output can serve as a list file, so the note about the lock must not get
    // into it.
    EXPECT_EQ(names.out, "a\n");
}

// A name with control characters, invalid UTF-8 or a line separator is shown
// with escapes in the columns, on its own line; other names as they are.
TEST_F(AccountsBinaryTest, NamesCannotForgeLines) {
    // A file name may hold any byte but a slash and NUL. If this one were printed as it is, the
    // text after the line end would look like a row for another account.
    const std::string forged = "y\nacc-0000002  already in failover";
    const std::string shownForged = "y\\nacc-0000002  already in failover";
    setState(forged, true);
    // The first bytes are the terminal's code for clearing a line, and 0xff occurs nowhere in
    // valid UTF-8. The name after it is valid UTF-8 and must come out unchanged.
    setState("\x1b[2Kbad\xff", true);
    setState("caf\u00e9", true);
    const ProcessResult plan = run({"plan", "--failover", "--upstream-uuid", kUp1});
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_NE(plan.out.find("\n\\x1b[2Kbad\\xff  "), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("\ncaf\u00e9  "), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("\n" + shownForged + "  "), std::string::npos) << plan.out;
    // Counts the lines to show that no name adds one: the batch header, a, b and c, a blank line,
    // the header of those left out, the three names above and the summary make 10.
    EXPECT_EQ(std::ranges::count(plan.out, '\n'), 10) << plan.out;

    const ProcessResult status = run({"status", "--upstream-uuid", kUp1});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("\n" + shownForged + "  failover"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find('\x1b'), std::string::npos) << status.out;
    // One header, six accounts and the summary make 8 lines.
    EXPECT_EQ(std::ranges::count(status.out, '\n'), 8) << status.out;
}

struct ExitCase {
    std::string name;
    Names args;
    int status;
    // Only the beginning is compared, so a case may stop before a part that varies, such as the
    // system's error text. An empty text matches anything: those cases check the status alone.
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

// Status 2 stands for a command line that is refused, with the program's name before the message;
// 255 for a failure found after that, with the bare message. PlanRejectionBeforeHelp has -h before
// the bad option and is still refused. BatchSizeOutOfRange gives 101, one more than the largest
// size. The two --failback cases rely on a, b and c all being in the normal state.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountsExitTest,
    ::testing::Values(
        ExitCase{"Help", {"--help"}, 0, ""}, ExitCase{"Version", {"--version"}, 0, ""},
        ExitCase{"PlanRejectionBeforeHelp",
                 {"plan", "-h", "-bogus=1"},
                 2,
                 "norvane-ulvo-accounts: flag provided but not defined: -bogus\n"},
        ExitCase{"PlanHelp", {"plan", "-account", "a", "-help"}, 0, ""},
        ExitCase{"PlanOptionTheToolDoesNotKnow",
                 {"plan", "--failover", "--account", "a", "--wait", "3"},
                 2,
                 "norvane-ulvo-accounts: flag provided but not defined: -wait\n"},
        ExitCase{
            "PlanSwitchWithABadValue",
            {"plan", "--failover=yes", "--account", "a"},
            2,
            "norvane-ulvo-accounts: invalid boolean value \"yes\" for -failover: parse error\n"},
        ExitCase{"PlanBothOutputForms",
                 {"plan", "--failover", "--account", "a", "-json", "-names"},
                 2,
                 "norvane-ulvo-accounts: give at most one of --json and --names\n"},
        ExitCase{"UpstreamsWithASelection",
                 {"upstreams", "--account", "a"},
                 2,
                 "norvane-ulvo-accounts: upstreams takes only --json or --names\n"},
        ExitCase{"UnknownUpstreamOffATerminalGetsNoHint",
                 {"status", "--upstream-uuid", "6F0E2C1A-7D3B-4B8E-9F1A-2C3D4E5F6A7B"},
                 255,
                 "upstream UUID '6F0E2C1A-7D3B-4B8E-9F1A-2C3D4E5F6A7B' not found in rp config\n"},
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
    // Account a exists and can be read, so only this setting can end the command.
    writeFile(root() / "conf.d" / "rp", "rp.enable = no\n");
    const ProcessResult r = run({"status", "--account", "a"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "must be run on the ULVO reverse proxy\n");
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------------------
// plan takes a run's own command line

struct PastedCase {
    std::string name;
    // Must ask for JSON in some spelling, because the output is compared with that of a --json
    // run.
    Names args;  // after "plan"
};

class PastedRunTest : public AccountsBinaryTest,
                      public ::testing::WithParamInterface<PastedCase> {};

// Whatever spelling the tool accepts, plan shows what plan --failover
// --account a --batch-size 2 shows, and ignores the login and -V.
TEST_P(PastedRunTest, PlansWhatTheRunWouldSend) {
    const ProcessResult plain =
        run({"plan", "--failover", "--account", "a", "--batch-size", "2", "--json"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    Names args = {"plan"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ProcessResult pasted = run(args);
    EXPECT_EQ(pasted.status, 0) << pasted.err;
    // The outputs must be equal byte for byte, so an option that is read differently shows up in
    // the direction, the account or the batch size.
    EXPECT_EQ(pasted.out, plain.out);
    EXPECT_EQ(pasted.err, "");
}

// In AttachedValues 0x2 is the batch size 2 in hexadecimal, and a password may begin with a dash.
// In SwitchedOffAndOn --failback=false takes back the switch before it, the second --account
// replaces b with a, and the --failback after "--" is no longer an option.
INSTANTIATE_TEST_SUITE_P(
    Spellings, PastedRunTest,
    ::testing::Values(
        PastedCase{"RunCommandLine",
                   {"-s", "https://op:pw@sm.example.net", "-u", "op", "-p", "pw", "--failover",
                    "--account", "a", "--batch-size", "2", "-V", "--json"}},
        PastedCase{"OneDash", {"-failover", "-account", "a", "-batch-size", "2", "-json"}},
        PastedCase{"AttachedValues",
                   {"--storage-manager=https://sm", "--user=op", "--password=-pw", "--account=a",
                    "--failover=true", "--batch-size=0x2", "--json=1"}},
        PastedCase{"SwitchedOffAndOn",
                   {"--failback", "--failback=false", "-failover=T", "--account", "b", "--account",
                    "a", "--batch-size", "2", "--json", "--", "--failback"}}),
    [](const auto& tested) { return tested.param.name; });

// The password of a pasted command line leaves the process's arguments as it
// does the tool's: the -p value and the password of the -s user info.
TEST(PlanCommandLineTest, BlanksThePasswordsInTheArguments) {
    // The strings must be writable and owned by the test, because the parser writes over the
    // passwords where they stand.
    std::vector<std::string> words = {"norvane-ulvo-accounts",
                                      "plan",
                                      "-s",
                                      "https://op:pw1@sm",
                                      "-p",
                                      "pw2",
                                      "-u",
                                      "op",
                                      "--failover",
                                      "--account",
                                      "a",
                                      "-V"};
    // The pointers lead into the strings of words, so words must not grow or be changed from here
    // on. There is no null pointer at the end; the parser is given the count.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    const auto command = parseAccountsCommandLine(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(command.has_value()) << command.error().message();
    EXPECT_EQ(command->kind, AccountsCommand::Kind::kPlan);
    EXPECT_TRUE(command->failover);
    EXPECT_EQ(command->selection.account, "a");
    // Only the password changes; the user name and the host stay readable. Both passwords have
    // three characters, as many as the mask, so this test says nothing about other lengths.
    EXPECT_EQ(std::string(argv[3]), "https://op:xxx@sm");
    EXPECT_EQ(std::string(argv[5]), "xxx");
    // The value of -u is not a password and has to stay as it was.
    EXPECT_EQ(std::string(argv[7]), "op");
}

// ---------------------------------------------------------------------------
// What scripts read: reason codes, names, upstreams

TEST_F(AccountsBinaryTest, EveryAccountLeftOutHasAReasonCode) {
    setState("a", true);
    writeFile(root() / "var" / "files" / "b" / ".info", "failover\n");
    // Each name but c is left out for a reason of its own. c has to stay sendable: with nothing
    // left to send, plan would end with 255.
    writeFile(dir_.path() / "list.txt", "a\nb\nc\nghost\n../x\n");
    const ProcessResult r =
        run({"plan", "--failover", "--in", (dir_.path() / "list.txt").string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> codes;
    for (const Json& line : jsonLines(r.out)) {
        EXPECT_EQ(line.at("v"), 1) << line;
        if (line.at("type") == "left_out") {
            codes[line.at("account")] = line.at("code");
        }
    }
    // Comparing the whole map also shows that c is not reported as left out.
    EXPECT_EQ(codes, (std::map<std::string, std::string>{{"a", "already_in_failover"},
                                                         {"b", "state_file_unreadable"},
                                                         {"ghost", "no_state_file"},
                                                         {"../x", "invalid_name"}}));
    // For a single account the command fails, but the line with the code must still be written, so
    // that a script need not read the message.
    const ProcessResult back = run({"plan", "--failback", "--account", "c", "--json"});
    EXPECT_EQ(back.status, 255);
    EXPECT_EQ(ofType(jsonLines(back.out), "left_out").at(0).at("code"), "not_in_failover");
    // status gives the same code for b as plan does above.
    const ProcessResult status = run({"status", "--account", "b", "--json"});
    EXPECT_EQ(ofType(jsonLines(status.out), "account").at(0).at("code"), "state_file_unreadable");
}

// On the upstream route the accounts of other upstreams were never
// candidates: people see them counted apart, scripts see every one.
TEST_F(AccountsBinaryTest, OtherUpstreamsAreNotCountedAsLeftOut) {
    setState("a", true);
    // z belongs to kUp2, and its file has no failover line at all.
    writeFile(root() / "var" / "files" / "z" / ".info", "rp.home-dc-uid = " + kUp2 + "\n");
    const ProcessResult r = run({"plan", "--failover", "--upstream-uuid", kUp1});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "BATCH  ACCOUNT\n"
              "1/1    b\n"
              "1/1    c\n"
              "\n"
              "LEFT OUT  REASON\n"
              "a         account is already in failover state\n"
              "failover: 2 accounts in 1 batch of up to 100, 1 left out (1 account of other "
              "upstreams not counted)\n");
    const ProcessResult json = run({"plan", "--failover", "--upstream-uuid", kUp1, "--json"});
    // The two are a, already in failover, and z, which the table for people mentions only in its
    // last line.
    EXPECT_EQ(ofType(jsonLines(json.out), "left_out").size(), 2u);
}

TEST_F(AccountsBinaryTest, UpstreamsShowsEachWithItsAccountsByState) {
    setState("a", true);
    // Besides the two real upstreams the file has one in a comment and one with an empty address;
    // neither may show up in the table or the counts.
    writeFile(root() / "conf.d" / "rp",
              "rp.enable = yes\n# rp.upstreams[old].address = x\n" +
                  ("rp.upstreams[" + kUp1 + "].address = 192.0.2.10:443\n") + "rp.upstreams[" +
                  kUp2 + "].address = 192.0.2.20:443\n" + "rp.upstreams[gone].address =\n");
    // d names an upstream that is not configured, which still gets a row. e is in failover but
    // names no upstream, and f cannot be parsed, so both are only counted in the last line.
    writeFile(root() / "var" / "files" / "d" / ".info", "rp.home-dc-uid = lost\n");
    writeFile(root() / "var" / "files" / "e" / ".info", "failover = 1\n");
    writeFile(root() / "var" / "files" / "f" / ".info", "failover\n");
    const ProcessResult r = run({"upstreams"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The last line adds up to the six accounts: a in failover; b, c and d not; e without an
    // upstream; f unreadable. e is not counted as in failover, so each account is counted once.
    EXPECT_EQ(r.out, "UPSTREAM                              ADDRESS           FAILOVER  NORMAL\n" +
                         kUp1 + "  192.0.2.10:443    1         2\n" + kUp2 +
                         "  192.0.2.20:443    0         0\n"
                         "lost                                  (not configured)  0         1\n"
                         "3 upstreams, 6 accounts: 1 in failover, 3 not in failover, 1 without "
                         "an upstream, 1 unreadable\n");
    const ProcessResult json = run({"upstreams", "--json"});
    const std::vector<Json> upstreams = ofType(jsonLines(json.out), "upstream");
    ASSERT_EQ(upstreams.size(), 3u);
    EXPECT_EQ(upstreams[0], Json({{"v", 1},
                                  {"type", "upstream"},
                                  {"uuid", kUp1},
                                  {"address", "192.0.2.10:443"},
                                  {"in_failover", 1},
                                  {"not_in_failover", 2}}));
    EXPECT_EQ(upstreams[2].at("address"), nullptr);
    // --names gives only the configured upstreams, so "lost" is missing although it has a row in
    // the table.
    EXPECT_EQ(run({"upstreams", "--names"}).out, kUp1 + "\n" + kUp2 + "\n");
}

TEST_F(AccountsBinaryTest, VersionIsTheProjects) {
    const ProcessResult r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    // The version is a string literal set by the build; the compiler joins the three literals into
    // one.
    EXPECT_EQ(r.out, "norvane-ulvo-accounts " ULVO_PROJECT_VERSION "\n");
}

// ---------------------------------------------------------------------------
// On a terminal: signals during status --wait, and a hint for letter case

class AccountsTerminalTest : public AccountsBinaryTest {
  protected:
    // Only builds the command line, since the terminal helpers start the program themselves.
    std::vector<std::string> command(const Names& args) {
        Names argv = {kSandbox, "--etc-norvane", (dir_.path() / "etc-norvane").string(), "--",
                      kAccounts};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// SIGUSR1 writes the count as a line of its own; Ctrl-C ends the wait with the
// count of those not there yet, the status line gone, by the signal.
TEST_F(AccountsTerminalTest, SignalsDuringTheWait) {
    setState("a", true);
    // The wait of 600 s is far longer than the test, so only a signal can end it.
    TerminalChild child(
        command({"status", "--upstream-uuid", kUp1, "--wait", "600", "--until", "failover"}));
    // The signal may be sent only once the count is on the screen. Before the program handles
    // SIGUSR1, the signal's default action would end it.
    ASSERT_TRUE(child.waitForTerminal("waiting: 1 of 3 accounts in failover state", 10s));
    ASSERT_EQ(kill(child.pid(), SIGUSR1), 0);
    // The status line has no line end, so this text can only come from the line that SIGUSR1 asked
    // for. The terminal turns "\n" into "\r\n".
    ASSERT_TRUE(child.waitForTerminal("in failover state\r\n", 10s));
    ASSERT_EQ(kill(child.pid(), SIGINT), 0);
    const TerminalResult seen = child.wait();
    // SIGINT is 2, so the status is 130.
    EXPECT_EQ(seen.status, 128 + SIGINT);
    EXPECT_EQ(seen.out, "");
    // The whole screen must match, so a status line that was not cleared fails the test. The
    // pattern 0:0\d takes times from 0:00 to 0:09.
    static const std::regex kScreen(
        "waiting 0:0\\d: 1 of 3 accounts in failover state\n"
        "interrupted after 0:0\\d: 2 of 3 accounts not yet in failover state\n");
    const std::string screen = screenOf(seen.terminal);
    EXPECT_TRUE(std::regex_match(screen, kScreen)) << screen;
}

TEST_F(AccountsTerminalTest, AnUpstreamThatDiffersInLetterCaseIsNamed) {
    std::string upper = kUp1;
    // Digits and dashes stay as they are. The cast to unsigned char is needed because toupper is
    // undefined for negative values.
    std::ranges::transform(upper, upper.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    const TerminalResult seen = runOnTerminal(command({"status", "--upstream-uuid", upper}));
    EXPECT_EQ(seen.status, 255);
    // The hint belongs to the terminal: the exit case with the same upper-case UUID runs without
    // one and is named for getting no hint.
    EXPECT_EQ(screenOf(seen.terminal), "upstream UUID '" + upper +
                                           "' not found in rp config\ndid you mean '" + kUp1 +
                                           "'? (letter case counts)\n");
}

// ---------------------------------------------------------------------------
// plan --names as the run's list file

TEST_F(PlanEquivalenceTest, NamesAreTheListFileOfTheSameRun) {
    const ProcessResult names =
        sandboxed(kAccounts, {"plan", "--names", "--failover", "--upstream-uuid", kUp1});
    ASSERT_EQ(names.status, 0) << names.err;
    const fs::path list = dir_->path() / "planned.txt";
    writeFile(list, names.out);
    const ProcessResult run =
        sandboxed(kTool, {"-s", sm_->baseUrl(), "-u", "operator", "-p", "secret", "--failover",
                          "--batch-size", "7", "--in", list.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The names come without batch limits, so the sent batches are joined into one list before the
    // two are compared.
    Names sent;
    for (const Names& batch : sentBatches(true)) {
        sent.insert(sent.end(), batch.begin(), batch.end());
    }
    // Without this check two empty lists would be equal and the test would prove nothing.
    ASSERT_FALSE(sent.empty());
    Names planned;
    std::istringstream lines(names.out);
    for (std::string line; std::getline(lines, line);) {
        planned.push_back(line);
    }
    EXPECT_EQ(sent, planned);
}

// ---------------------------------------------------------------------------
// The test programs' own help

TEST(HelperProgramTest, HelpIsTheUsageAndMakesNothing) {
    TempDir cwd;
    for (const std::string& program : {kMakeGateway, kMakeTestPki}) {
        for (const char* help : {"--help", "-h"}) {
            // After the command text "sh" becomes $0, the directory $1, the program $2 and the
            // option $3. Passing them as arguments keeps the paths out of the shell's parsing.
            const ProcessResult r = runProcess({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" \"$3\"",
                                                "sh", cwd.path().string(), program, help});
            EXPECT_EQ(r.status, 0) << program << r.err;
            EXPECT_TRUE(r.out.starts_with("usage: ")) << program << ": " << r.out;
        }
        // An option they do not know must give the usage on standard error with status 2, unlike
        // help, which goes to standard output with 0.
        const ProcessResult dashed = runProcess(
            {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" -x", "sh", cwd.path().string(), program});
        EXPECT_EQ(dashed.status, 2) << program;
        EXPECT_TRUE(dashed.err.starts_with("usage: ")) << program;
    }
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// ---------------------------------------------------------------------------
// The batch split both programs use

struct SplitCase {
    std::size_t total;
    std::int64_t size;
    // Each batch is the index of its first account, the index after its last one and its number,
    // counted from 1: {100, 200, 2} is the second batch, with accounts 100 to 199.
    std::vector<Batch> batches;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, CutsConsecutiveBatchesOfTheSize) {
    EXPECT_EQ(splitIntoBatches(GetParam().total, GetParam().size), GetParam().batches);
}

// No accounts give no batch, not an empty one. An exact multiple makes no extra batch, and 101
// leaves a last batch with one account: {100, 101, 2}.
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

// Compares the whole file after the change, so a lost or reordered line fails as well as a wrong
// value.
TEST_P(StateWriteTest, SetsTheFailoverKeyAndKeepsTheRest) {
    const StateWriteCase& c = GetParam();
    TempDir root;
    const fs::path info = root.path() / "var" / "files" / "acct" / ".info";
    writeFile(info, c.before);
    // Success is also the result expected below for names that are passed over, so the files have
    // to be checked and not only the return value.
    ASSERT_TRUE(sim::setAccountFailoverState(root.path(), "acct", c.failover).has_value());
    EXPECT_EQ(readFile(info), c.after);
    // Neither a missing account nor a name outside the account-files directory is made.
    ASSERT_TRUE(sim::setAccountFailoverState(root.path(), "ghost", c.failover).has_value());
    ASSERT_TRUE(sim::setAccountFailoverState(root.path(), "../../x", c.failover).has_value());
    EXPECT_FALSE(fs::exists(root.path() / "var" / "files" / "ghost"));
    // Seen from var/files, ../../x leads to x directly under the root, where a write that followed
    // the name would have left something.
    EXPECT_FALSE(fs::exists(root.path() / "x"));
}

// A replaced line is written in the plain form, whatever blanks it had; a missing key is added at
// the end. failover-count begins with the same letters but is another key, so it must neither be
// changed nor taken for the one searched.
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
        // With a delay of 0 the change is due at once, but the file is compared only after the
        // scope has ended: before that the writer need not have finished.
        sim::AccountStateWriter writer(root.path(), 0ms);
        writer.accepted(true, {"acct"});
    }  // the writer finishes what is pending before it ends
    EXPECT_EQ(readFile(info), "failover = 1\n");
}

}  // namespace

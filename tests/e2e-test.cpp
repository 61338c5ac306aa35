// The shipped binary end to end: a gateway made of real files, the tool run in
// a private mount namespace (fixture settings over /etc/norvane, a test CA over
// the system's trusted authorities), and the Storage Manager simulator on
// loopback over HTTPS.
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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/mock-storage-manager.h"
#include "tests/test-support/build-paths.h"
#include "tests/test-support/run-process.h"
#include "tests/test-support/test-ca.h"
#include "tests/test-support/tool-run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tool_run::kFailoverPath;
using tool_run::sandboxUnavailable;
using tool_run::writeFile;

namespace {

// Also searched for in a process's argument list, to tell that the tool is the one being listed.
const std::string kTool = build_paths::program("norvane-ulvo-failover").string();
const std::string& kUp1 = tool_run::kUpstream;
// A second upstream, so that the tests can show that accounts of the other one are left out.
const std::string kUp2 = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const std::string kFallbackPath = "/api/infra_manager/v1/accounts:fallback";
// Contains a quote, an ampersand and angle brackets, which must reach the simulator unchanged
// through the request encoding.
const std::string kPassword = "Pw-3f9c1e7a\"&<x>";

// Every test gets its own gateway directory and its own simulator, while the certificates are
// shared by a whole suite. The tool finds the gateway through the settings under etc() and the
// simulator through the options that withLogin adds.
class EndToEndTest : public ::testing::Test {
  protected:
    // RouteTest and FailureTest inherit this, so it runs once for each suite and fills the same
    // static members again. That works because GoogleTest finishes one suite, including its
    // teardown, before it starts the next.
    static void SetUpTestSuite() {
        // Only remembered here; SetUp then skips each test with this reason. Returning early also
        // leaves pkiDir_ empty, which the teardown relies on.
        skipReason_ = sandboxUnavailable();
        if (skipReason_) {
            return;
        }
        // The process id keeps test programs that run at the same time apart.
        pkiDir_ = fs::temp_directory_path() / ("ulvo-e2e-pki-" + std::to_string(getpid()));
        auto pki = createTestPki(pkiDir_);
        ASSERT_TRUE(pki) << pki.error().message();
        pki_ = *pki;
    }

    static void TearDownTestSuite() {
        if (!pkiDir_.empty()) {
            fs::remove_all(pkiDir_);
        }
    }

    void SetUp() override {
        if (skipReason_) {
            GTEST_SKIP() << *skipReason_;
        }
        // Process id and test name together make the path unique. The name of a parameterised test
        // contains a slash, so its directory lies one level deeper.
        dir_ = fs::temp_directory_path() /
               ("ulvo-e2e-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes what a killed earlier run with the same process id may have left.
        fs::remove_all(dir_);
        root_ = dir_ / "gateway";
        fs::create_directories(root_ / "var" / "files");
        writeFile(etc() / "ulvo.config", "root_dir = " + root_.string() + "\n");
        // The value "yes" marks this gateway as the reverse proxy. The tool refuses to run without
        // it, and also with "Yes", as the rows of FailureTest show.
        writeRp("rp.enable = yes\n");
        sim::SimulatorConfig config;
        config.tls = true;
        // The certificate comes from the authority that command() makes the tool trust by default.
        config.certFile = pki_.serverCert.string();
        config.keyFile = pki_.serverKey.string();
        config.expectedUser = "operator";
        config.expectedPassword = kPassword;
        sm_ = std::make_unique<sim::MockStorageManager>(config);
        ASSERT_TRUE(sm_->start());
    }

    // GoogleTest calls this after a skipped or failed SetUp too, so the simulator may not exist
    // and the directory name may still be empty.
    void TearDown() override {
        if (sm_) {
            sm_->stop();
        }
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    // Error messages of the tool name /etc/norvane instead, since this directory is mounted there
    // when it runs.
    fs::path etc() const { return dir_ / "etc-norvane"; }

    // Puts the given settings in front of the address lines of both upstreams, so a test can
    // change the role without losing the upstreams. The addresses come from a range reserved for
    // documentation.
    void writeRp(const std::string& settings) {
        writeFile(root_ / "conf.d" / "rp", settings + "rp.upstreams[" + kUp1 +
                                               "].address = 192.0.2.10:443\n" + "rp.upstreams[" +
                                               kUp2 + "].address = 192.0.2.20:443\n");
    }

    // An account is a directory whose .info file names its upstream and its state. Calling this
    // again for the same name sets a new state, which some rows of FailureTest use.
    void addAccount(const std::string& name, const std::string& upstream, bool failedOver) {
        writeFile(
            root_ / "var" / "files" / name / ".info",
            "rp.home-dc-uid = " + upstream + "\nfailover = " + (failedOver ? "1" : "0") + "\n");
    }

    // The path is the same on each call within a test, so only one list can be in use at a time.
    // It is returned as a string for the argument list.
    std::string listFile(const std::string& content) {
        const fs::path path = dir_ / "accounts.txt";
        writeFile(path, content);
        return path.string();
    }

    // Without a bundle the tool trusts the authority that signed the simulator's certificate.
    // Passing another one makes the connection fail.
    std::vector<std::string> command(const std::vector<std::string>& args,
                                     const fs::path& caBundle = {}) const {
        return tool_run::sandboxCommand(etc(), caBundle.empty() ? pki_.caCert : caBundle, args);
    }

    // The connection options and the given ones.
    std::vector<std::string> withLogin(std::vector<std::string> args) const {
        // Needs the started simulator for its address. These options come first, so a -V among the
        // given ones follows them.
        std::vector<std::string> all = {"-s", sm_->baseUrl(), "-u", "operator", "-p", kPassword};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    ProcessResult run(const std::vector<std::string>& args) {
        return runProcess(command(withLogin(args)));
    }

    // The account names of every batch sent to path, batch by batch.
    std::vector<std::string> batchBodies(const std::string& path) const {
        std::vector<std::string> bodies;
        for (const auto& request : sm_->requestsTo(path)) {
            // Kept as raw text, so comparisons also cover the order of the accounts and the exact
            // JSON layout.
            bodies.push_back(request.body);
        }
        return bodies;
    }

    static inline std::optional<std::string> skipReason_;
    static inline fs::path pkiDir_;
    static inline TestPki pki_;
    fs::path dir_;
    fs::path root_;
    // Null when the test is skipped.
    std::unique_ptr<sim::MockStorageManager> sm_;
};

// One way of choosing accounts, with all that must be seen from outside: the first output line,
// the path called and the bodies sent.
struct RouteCase {
    std::string name;
    std::vector<std::string> args;  // "%LIST%" stands for the list file
    std::string firstLine;          // "%LIST%" likewise
    std::string path;
    // The exact request bodies in the order sent, one for each batch.
    std::vector<std::string> batches;
};

void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

// EndToEndTest already is a GoogleTest fixture, so only the parameter interface is added.
class RouteTest : public EndToEndTest, public ::testing::WithParamInterface<RouteCase> {};

// All routes run against the same accounts and the same list file, so the differences in output
// come from the arguments alone.
TEST_P(RouteTest, SucceedsWithThreeLinesAndNothingOnStandardError) {
    // Upstream 1: a (ready), b (failed over), .hidden (ready); upstream 2: c (ready),
    // d (failed over).
    addAccount("a", kUp1, false);
    addAccount("b", kUp1, true);
    addAccount(".hidden", kUp1, false);
    addAccount("c", kUp2, false);
    addAccount("d", kUp2, true);
    // A plain file among the account directories must not be taken for an account, nor stop the
    // search.
    writeFile(root_ / "var" / "files" / "plain-file", "x");
    // Covers a comment, blanks around a name, a carriage return, empty lines, an unknown account
    // and a repeated one. Failover can use a and c of it, failback b, d and b again; the rest is
    // skipped.
    const std::string list = listFile("# accounts\n  a \r\nb\n\nc\nmissing\nd\nb\n");

    std::vector<std::string> args = GetParam().args;
    for (auto& arg : args) {
        // Replaces only an argument that is nothing but the placeholder.
        if (arg == "%LIST%") {
            arg = list;
        }
    }
    std::string firstLine = GetParam().firstLine;
    if (auto at = firstLine.find("%LIST%"); at != std::string::npos) {
        // Six is the length of the placeholder. It occurs at most once in a first line.
        firstLine.replace(at, 6, list);
    }
    const ProcessResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, firstLine + "\n\nOperation completed successfully\n");
    // Skipped accounts leave no message without -V.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(batchBodies(GetParam().path), GetParam().batches);
    // The opposite operation must not be called at all, as it would undo the wanted one.
    const std::string otherPath = GetParam().path == kFailoverPath ? kFallbackPath : kFailoverPath;
    EXPECT_TRUE(sm_->requestsTo(otherPath).empty());
    // One registration serves the whole run, even when batch size 1 splits it into two requests.
    EXPECT_EQ(sm_->requestsTo("/api/2/clients").size(), 1u);
}

// Accounts of an upstream are sent in sorted order, so .hidden comes before a, and names that
// start with a dot count as well. In the batch row the two usable accounts go out as two requests.
// The failback row for the list keeps the second b, so three accounts are read and sent.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTest,
    ::testing::Values(RouteCase{"UpstreamFailover",
                                {"--failover", "--upstream-uuid", kUp1},
                                "Found 2 accounts from upstream: " + kUp1,
                                kFailoverPath,
                                {R"({"account_ids":[".hidden","a"]})"}},
                      RouteCase{"UpstreamFailback",
                                {"--failback", "--upstream-uuid", kUp2},
                                "Found 1 accounts from upstream: " + kUp2,
                                kFallbackPath,
                                {R"({"account_ids":["d"]})"}},
                      RouteCase{"ListFileFailoverInBatches",
                                {"--failover", "--in", "%LIST%", "--batch-size", "1"},
                                "Read 2 accounts from file: %LIST%",
                                kFailoverPath,
                                {R"({"account_ids":["a"]})", R"({"account_ids":["c"]})"}},
                      RouteCase{"ListFileFailbackKeepsDuplicates",
                                {"--failback", "--in", "%LIST%"},
                                "Read 3 accounts from file: %LIST%",
                                kFallbackPath,
                                {R"({"account_ids":["b","d","b"]})"}},
                      RouteCase{"SingleAccountFailover",
                                {"--failover", "--account", "a"},
                                "Processing single account: a",
                                kFailoverPath,
                                {R"({"account_ids":["a"]})"}},
                      RouteCase{"SingleAccountFailback",
                                {"--failback", "--account=b"},
                                "Processing single account: b",
                                kFallbackPath,
                                {R"({"account_ids":["b"]})"}}),
    [](const auto& tc) { return tc.param.name; });

// Needed because the two types refer to each other: the case takes a function on the fixture, and
// the fixture is parameterised by the case.
class FailureTest;

struct FailureCase {
    std::string name;
    // Spoils the gateway or scripts the simulator. It runs after the fixture is complete and after
    // account a has been added.
    std::function<void(FailureTest&)> arrange;
    std::vector<std::string> args;
    // The exit status of the tool; out and err are compared as whole texts.
    int status;
    std::string out;
    std::string err;  // "%ROOT%" stands for the gateway root
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// The arrange functions are lambdas outside the class, so these public members give them what the
// base keeps protected.
class FailureTest : public EndToEndTest, public ::testing::WithParamInterface<FailureCase> {
  public:
    using EndToEndTest::etc;
    fs::path root() const { return root_; }
    void rp(const std::string& settings) { writeRp(settings); }
    void account(const std::string& name, bool failedOver) { addAccount(name, kUp1, failedOver); }
    // Replaces the file that tells the tool where the gateway root is.
    void ulvoConfig(const std::string& content) { writeFile(etc() / "ulvo.config", content); }
    sim::MockStorageManager& sm() { return *sm_; }
};

// The search goes on behind the inserted text, so a replacement that contains the searched text
// does not loop. The searched text must not be empty, since that is found everywhere and the loop
// would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST_P(FailureTest, EndsWithItsStatusAndMessage) {
    // Comes before arrange, so that a row can turn this account into a failed-over one.
    addAccount("a", kUp1, false);
    GetParam().arrange(*this);
    const ProcessResult r = run(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.out, GetParam().out);
    // The root differs from test to test, so the expected text gets it only now.
    EXPECT_EQ(r.err, replaceAll(GetParam().err, "%ROOT%", root_.string()));
}

// Builds an error reply with three candidate texts. The rows expect the info text on standard
// error and never the message, while the reason influences the exit status. Both arguments go in
// unescaped, so they must not hold quotes or backslashes.
sim::ScriptedAnswer errorAnswer(int status, const std::string& reason, const std::string& info) {
    sim::ScriptedAnswer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = R"({"error":{"domain":"infra","code":"E1","reason":")" + reason +
                  R"(","message":"fallback text","details":{"info":")" + info + R"("}}})";
    return answer;
}

const std::vector<std::string> kSingleA = {"--failover", "--account", "a"};

// The rows follow the run from reading settings to sending the batch. Up to the choice of accounts
// the output is empty, except for the upstream count. Once requests are sent, the line about the
// single account is there already.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTest,
    ::testing::Values(
        FailureCase{"GatewaySettingsMissing",
                    [](FailureTest& g) { fs::remove(g.etc() / "ulvo.config"); }, kSingleA, 255, "",
                    "failed to parse ulvo config file (/etc/norvane/ulvo.config): invalid config "
                    "file: no such file or directory\n"},
        FailureCase{"RootDirMissing", [](FailureTest& g) { g.ulvoConfig("other = 1\n"); }, kSingleA,
                    255, "",
                    "ulvo root_dir not found in ulvo config file (/etc/norvane/ulvo.config)\n"},
        FailureCase{"RootDoesNotExist",
                    [](FailureTest& g) { g.ulvoConfig("root_dir = /nonexistent/ulvo-root\n"); },
                    kSingleA, 20, "",
                    "ulvo_root '/nonexistent/ulvo-root': stat /nonexistent/ulvo-root: no such file "
                    "or directory\n"},
        FailureCase{"RootIsAFile",
                    [](FailureTest& g) {
                        // Leaves a path that exists but cannot hold the lock directory, so the
                        // failure comes at mkdir, a step later than with a missing root.
                        fs::remove_all(g.root());
                        writeFile(g.root(), "not a directory");
                    },
                    kSingleA, 20, "",
                    "failed to create lock directory '%ROOT%/var/lock': mkdir %ROOT%: not a "
                    "directory\n"},
        FailureCase{"LockFileCannotBeOpened",
                    [](FailureTest& g) {
                        // A directory in place of the lock file makes opening it for writing fail
                        // even for root, which a permission bit would not.
                        fs::create_directories(g.root() / "var" / "lock" /
                                               "-norvane-ulvo-failover.lock");
                    },
                    kSingleA, 80, "",
                    "error during file '%ROOT%/var/lock/-norvane-ulvo-failover.lock' locking: open "
                    "%ROOT%/var/lock/-norvane-ulvo-failover.lock: is a directory\n"},
        FailureCase{"RpSettingsMissing",
                    [](FailureTest& g) { fs::remove(g.root() / "conf.d" / "rp"); }, kSingleA, 255,
                    "",
                    "failed to parse rp config: invalid config file: no such file or directory\n"},
        FailureCase{"NotTheReverseProxy", [](FailureTest& g) { g.rp("rp.enable = Yes\n"); },
                    kSingleA, 255, "", "must be run on the ULVO reverse proxy\n"},
        FailureCase{"RoleMissing", [](FailureTest& g) { g.rp("# no role\n"); }, kSingleA, 255, "",
                    "must be run on the ULVO reverse proxy\n"},
        FailureCase{
            "UpstreamUnknown",
            [](FailureTest&) {},
            {"--failover", "--upstream-uuid", "6F0E2C1A-7D3B-4B8E-9F1A-2C3D4E5F6A7B"},
            255,
            "",
            "upstream UUID '6F0E2C1A-7D3B-4B8E-9F1A-2C3D4E5F6A7B' not found in rp config\n"},
        FailureCase{"UpstreamWithoutValidAccounts",
                    [](FailureTest& g) { g.account("a", true); },
                    {"--failover", "--upstream-uuid", kUp1},
                    255,
                    "Found 0 accounts from upstream: " + kUp1 + "\n",
                    "no valid accounts found to process\n"},
        FailureCase{"ListFileMissing",
                    [](FailureTest&) {},
                    {"--failover", "--in", "/nonexistent/list.txt"},
                    255,
                    "",
                    "failed to read accounts from file: failed to open file /nonexistent/list.txt: "
                    "open /nonexistent/list.txt: no such file or directory\n"},
        FailureCase{"SingleAccountAlreadyFailedOver", [](FailureTest& g) { g.account("a", true); },
                    kSingleA, 255, "", "account 'a': account is already in failover state\n"},
        FailureCase{"SingleAccountNotFailedOver",
                    [](FailureTest&) {},
                    {"--failback", "--account", "a"},
                    255,
                    "",
                    "account 'a': account is not in failover state\n"},
        FailureCase{"SingleAccountMissing",
                    [](FailureTest&) {},
                    {"--failover", "--account", "nobody"},
                    255,
                    "",
                    "account 'nobody': account directory or .info file does not exist\n"},
        FailureCase{
            "SingleAccountOutsideTheAccountFiles",
            [](FailureTest& g) { writeFile(g.root() / "var" / "x" / ".info", "failover = 0\n"); },
            {"--failover", "--account", "../x"},
            255,
            "",
            "account '../x': invalid account name\n"},
        FailureCase{"UserRefused",
                    [](FailureTest& g) {
                        g.sm().script("/api/2/users/me",
                                      {errorAnswer(401, "Unauthorized", "bad login")});
                    },
                    kSingleA, 50, "Processing single account: a\n", "bad login\n"},
        FailureCase{"TooManyRequests",
                    [](FailureTest& g) {
                        sim::ScriptedAnswer busy;
                        // The body is plain text, and the tool is expected to print it as it is.
                        busy.status = 429;
                        busy.body = "slow down";
                        g.sm().script(kFailoverPath, {busy});
                    },
                    kSingleA, 110, "Processing single account: a\n", "slow down\n"},
        FailureCase{"BackendTypeMandatory",
                    [](FailureTest& g) {
                        // The reason text selects status 120 here; an ordinary refusal of a batch
                        // ends with 50.
                        g.sm().script(kFailoverPath, {errorAnswer(400, "BackendTypeMandateErr",
                                                                  "backend type needed")});
                    },
                    kSingleA, 120, "Processing single account: a\n", "backend type needed\n"},
        FailureCase{"InvalidBackendType",
                    [](FailureTest& g) {
                        g.sm().script(kFailoverPath, {errorAnswer(400, "InvalidBackendTypeErr",
                                                                  "bad backend type")});
                    },
                    kSingleA, 130, "Processing single account: a\n", "bad backend type\n"},
        FailureCase{"ServiceErrorOnBatch",
                    [](FailureTest& g) {
                        // The same reason as in the row above, but with HTTP status 409 instead of
                        // 400, gives 50. So the reason alone does not decide.
                        g.sm().script(kFailoverPath,
                                      {errorAnswer(409, "InvalidBackendTypeErr", "conflict")});
                    },
                    kSingleA, 50, "Processing single account: a\n", "conflict\n"}),
    [](const auto& tc) { return tc.param.name; });

TEST_F(EndToEndTest, UntrustedAuthorityEndsWithStatus50) {
    addAccount("a", kUp1, false);
    // Lies inside dir_, so TearDown removes it with the rest.
    auto other = createUntrustedTestPki(dir_ / "other-ca");
    ASSERT_TRUE(other);
    // Each of the four attempts fails; the waits between them are recorded.
    const tool_run::RecordedSleeps sleeps(dir_ / "sleeps.log");
    // The simulator keeps its usual certificate while the tool trusts only the other authority, so
    // the TLS handshake fails each time.
    const ProcessResult r = runProcess(command(withLogin(kSingleA), other->caCert), sleeps.env());
    // The waits double from one second. They add up to 15 seconds, which the test does not spend
    // because they are only recorded.
    EXPECT_EQ(sleeps.millis(), (std::vector<long long>{1000, 2000, 4000, 8000}));
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.out, "Processing single account: a\n");
    // Compares the beginning of the message only; the cause that follows is left open.
    EXPECT_NE(r.err.find("GET '" + sm_->baseUrl() + "/api/2/users/me' failed: "), std::string::npos)
        << r.err;
    // The connection fails before any HTTP is sent, so the login never leaves the tool.
    EXPECT_TRUE(sm_->requestsTo("/api/2/users/me").empty());
}

// Unusable accounts in a list are skipped and the run still succeeds, whereas the same accounts
// given by --account end it with 255, as FailureTest shows.
TEST_F(EndToEndTest, TracesSkippedAccountsAndStepsWithoutShowingSecrets) {
    addAccount("a", kUp1, false);
    addAccount("b", kUp1, true);
    const ProcessResult r = run({"-V", "--failover", "--in", listFile("a\nb\n../etc\n")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("skipping account 'b': account is already in failover state\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("skipping account '../etc': invalid account name\n"), std::string::npos);
    // Of the three listed names only a remains, so there is a single batch of one.
    EXPECT_NE(r.err.find("Processing batch 1/1 (1 accounts)...\n"), std::string::npos);
    for (const std::string& secret :
         {kPassword, std::string("client-secret-0001"), std::string("access-token-0001")}) {
        // Tracing is on, so this is the run in which a secret would most easily show.
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    }
}

// Holds the tool's lock from another process until released.
class LockHolder {
  public:
    // Forks a child that takes the lock and then blocks on a pipe. One pipe reports to the parent
    // that the child is ready, the other tells the child to end. The constructor returns only
    // after the child's report, so a tool started afterwards meets the lock.
    explicit LockHolder(const fs::path& lockFile) {
        // The tool has not run yet, so the lock directory may not exist.
        fs::create_directories(lockFile.parent_path());
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(lockFile.c_str(), O_WRONLY | O_CREAT, 0600);
            // With start and length at zero the lock covers the whole file, however long it grows.
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // Record locks belong to the process that sets them and are not passed on by fork, so
            // the child has to take the lock itself.
            fcntl(fd, F_SETLK, &lock);
            // After this byte the child waits in read, holding the lock, until release() writes to
            // the other pipe.
            char byte = 1;
            (void)!write(ready[1], &byte, 1);
            (void)!read(release_[0], &byte, 1);
            // The end of the process gives up the lock. Using _exit skips the exit handlers and
            // buffers inherited from the test.
            _exit(0);
        }
        char byte;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        close(ready[1]);
    }
    // Also covers a test that returns early, so that no child stays behind.
    ~LockHolder() { release(); }
    void release() {
        // Makes a second call do nothing, so the destructor may follow an explicit release.
        if (pid_ > 0) {
            char byte = 1;
            (void)!write(release_[1], &byte, 1);
            // Once the child has been collected it has ended, so the lock is free when this
            // returns.
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

// The file the tool itself locks; the name must match the one in its messages, which FailureTest
// checks.
fs::path lockPath(const fs::path& root) {
    return root / "var" / "lock" / "-norvane-ulvo-failover.lock";
}

TEST_F(EndToEndTest, SecondRunWaitsForTheFirstAndThenGoesOn) {
    addAccount("a", kUp1, false);
    sim::ScriptedAnswer slow;
    // Holds the first run at its first request long enough for the second one to start and meet
    // the lock.
    slow.delayMs = 2500;
    slow.body = R"({"tenant_id":"tenant-0001"})";
    sm_->script("/api/2/users/me", {slow});
    ChildProcess first(command(withLogin(kSingleA)));
    // The first run has the lock once its first request arrives.
    for (int i = 0; i < 200 && sm_->requestsTo("/api/2/users/me").empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    // Started only when the first run is known to be under way, otherwise either of them could get
    // the lock first.
    ChildProcess second(command(withLogin(kSingleA)));
    const ProcessResult firstResult = first.wait();
    const ProcessResult secondResult = second.wait();
    EXPECT_EQ(firstResult.status, 0) << firstResult.err;
    EXPECT_EQ(secondResult.status, 0) << secondResult.err;
    // The second run sent nothing before the first run's batch.
    const auto requests = sm_->requests();
    // Each run sends four requests, the batch being the last. Indexes 0 to 3 belong to the first
    // run and 4 to 7 to the second, so a mixed order would show at index 3 or 4.
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(requests[3].target, kFailoverPath);
    EXPECT_EQ(requests[4].target, "/api/2/users/me");
}

TEST_F(EndToEndTest, RunKilledWithSigkillLeavesNoLockBehind) {
    addAccount("a", kUp1, false);
    sim::ScriptedAnswer stuck;
    // Far longer than the test takes, so the victim cannot finish before it is killed.
    stuck.delayMs = 20000;
    sm_->script("/api/2/users/me", {stuck});
    {
        // The inner block ends the life of this object before the next run starts.
        ChildProcess victim(command(withLogin(kSingleA)));
        for (int i = 0; i < 200 && sm_->requestsTo("/api/2/users/me").empty(); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        // The request proves that the victim had got past the locking; killing it earlier would
        // test nothing.
        ASSERT_FALSE(sm_->requestsTo("/api/2/users/me").empty());
        kill(victim.pid(), SIGKILL);
        // Death by a signal is reported the way shells do it, here as 128 + 9 = 137.
        EXPECT_EQ(victim.wait().status, 128 + SIGKILL);
    }
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = run(kSingleA);
    EXPECT_EQ(r.status, 0) << r.err;
    // A lock left behind would cost up to a minute of attempts and end with status 90. The bound
    // also shows that the new run did not get the 20-second answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The file itself remains. What counts is the kernel's lock on it, which ends with the
    // process, so an existing file does not block anyone.
    EXPECT_TRUE(fs::exists(lockPath(root_)));
}

TEST_F(EndToEndTest, PasswordIsGoneFromTheProcessListingWhileWaiting) {
    addAccount("a", kUp1, false);
    // Declared before the tool's process and therefore destroyed after it, so the lock is held for
    // as long as the tool lives.
    LockHolder holder(lockPath(root_));
    ChildProcess tool(command(withLogin(kSingleA)));
    const fs::path cmdline = fs::path("/proc") / std::to_string(tool.pid()) / "cmdline";
    std::string seen;
    // The tool is waiting for the lock within a second or two of starting.
    for (int i = 0; i < 100; ++i) {
        // Up to 100 rounds of 50 ms, about five seconds in all.
        std::this_thread::sleep_for(50ms);
        std::ifstream in(cmdline, std::ios::binary);
        seen.assign(std::istreambuf_iterator<char>(in), {});
        // Both conditions are needed: an argument list that is still empty has no password in it
        // either, and one read very early may still show it.
        if (seen.find(kTool) != std::string::npos && seen.find(kPassword) == std::string::npos) {
            break;
        }
    }
    // Checked again because the loop also ends when its rounds run out.
    EXPECT_NE(seen.find(kTool), std::string::npos);
    EXPECT_EQ(seen.find(kPassword), std::string::npos);
    // The user name is still there, so just the password was blanked and not the whole argument
    // list.
    EXPECT_NE(seen.find("operator"), std::string::npos);
    kill(tool.pid(), SIGKILL);
    tool.wait();
}

// The minute of lock attempts, its sleeps recorded instead of waited.
TEST_F(EndToEndTest, LockHeldThroughoutGivesUpWithStatus90) {
    addAccount("a", kUp1, false);
    LockHolder holder(lockPath(root_));
    const tool_run::RecordedSleeps sleeps(dir_ / "sleeps.log");
    // The recorded sleeps let a minute of waiting pass at once, while the holder keeps the lock
    // throughout.
    const ProcessResult r = runProcess(command(withLogin(kSingleA)), sleeps.env());
    EXPECT_EQ(r.status, 90);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "timed out waiting to acquire lock file\n");
    // Sixty sleeps of one second each, which fixes both the interval and the total of one minute.
    EXPECT_EQ(sleeps.millis(), std::vector<long long>(60, 1000));
    // The lock comes before any contact with the server, so a run that does not get it has changed
    // nothing there.
    EXPECT_TRUE(sm_->requests().empty());
}

}  // namespace

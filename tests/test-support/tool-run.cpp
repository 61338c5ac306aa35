/*
 * Sets up a gateway directory, certificates and an HTTPS simulator for one test, and runs the tool
 * against them inside sandbox-run. The ToolRun constructor writes the files and starts the
 * simulator, and the destructor stops it and deletes the directory. Each run passes through
 * withLogin, which puts the connection options first, and then command, which wraps the result in
 * the sandbox call. RecordedSleeps prepares an environment that preloads a library and reads back
 * the log of waits.
 */
#include "tests/test-support/tool-run.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/test-support/build-paths.h"

namespace fs = std::filesystem;

namespace tool_run {

namespace {

const std::string kTool = build_paths::program("norvane-ulvo-failover").string();
const std::string kSandbox = build_paths::program("sandbox-run").string();
const std::string kFakeSleep = build_paths::library(ULVO_FAKE_SLEEP_FILE).string();

// Must be called while a test is running, since it reads the current test's info. Parameterized
// tests have slashes in their names, which would make nested directories: Inst/Suite and Case/0
// give Inst_Suite-Case_0.
std::string testName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return name;
}

}  // namespace

// Root alone is not proof that a mount namespace can be made, so a harmless command is run through
// the sandbox to find out.
std::optional<std::string> sandboxUnavailable() {
    if (geteuid() != 0) {
        return "needs root to make a private mount namespace";
    }
    const fs::path probe = fs::temp_directory_path() / "ulvo-tool-run-probe";
    fs::create_directories(probe);
    const ProcessResult r =
        runProcess({kSandbox, "--etc-norvane", probe.string(), "--", "/bin/true"});
    if (r.status != 0) {
        return "cannot make a private mount namespace here: " + r.err;
    }
    return std::nullopt;
}

std::vector<std::string> sandboxCommand(const fs::path& etc, const fs::path& caBundle,
                                        const std::vector<std::string>& args,
                                        const fs::path& hosts) {
    std::vector<std::string> argv = {kSandbox, "--etc-norvane", etc.string(), "--ca-bundle",
                                     caBundle.string()};
    if (!hosts.empty()) {
        argv.insert(argv.end(), {"--hosts", hosts.string()});
    }
    // The "--" ends sandbox-run's own options, so the tool's arguments are not taken for them.
    argv.insert(argv.end(), {"--", kTool});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Missing parent directories are created, and an existing file is replaced.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

RecordedSleeps::RecordedSleeps(fs::path log) : log_(std::move(log)) {}

std::vector<std::string> RecordedSleeps::env() const {
    std::vector<std::string> base;
    for (char** e = environ; *e != nullptr; ++e) {
        base.emplace_back(*e);
    }
    return env(base);
}

// Old entries for the three variables are removed before the new ones are added, so each appears
// once. An inherited LD_PRELOAD is replaced, not extended.
std::vector<std::string> RecordedSleeps::env(const std::vector<std::string>& base) const {
    std::vector<std::string> env;
    std::string asanOptions = "verify_asan_link_order=0";
    for (const std::string& entry : base) {
        if (entry.starts_with("ASAN_OPTIONS=")) {
            // The preload comes before the sanitizer runtime of a sanitized tool.
            asanOptions = entry.substr(13) + ":" + asanOptions;
        } else if (!entry.starts_with("LD_PRELOAD=") &&
                   !entry.starts_with("ULVO_FAKE_SLEEP_LOG=")) {
            env.push_back(entry);
        }
    }
    env.push_back("ASAN_OPTIONS=" + asanOptions);
    env.push_back("LD_PRELOAD=" + kFakeSleep);
    env.push_back("ULVO_FAKE_SLEEP_LOG=" + log_.string());
    return env;
}

// A log that does not exist yet gives an empty list, because the first read fails. Reading stops
// at the first text that is not a number.
std::vector<long long> RecordedSleeps::millis() const {
    std::vector<long long> waits;
    std::ifstream in(log_);
    for (long long ms = 0; in >> ms;) {
        waits.push_back(ms);
    }
    return waits;
}

// Removing a log that does not exist is not an error, so this can be called before the first run.
void RecordedSleeps::clear() const {
    fs::remove(log_);
}

sim::SimulatorConfig withCredentials(std::string user, std::string password) {
    sim::SimulatorConfig config;
    config.expectedUser = std::move(user);
    config.expectedPassword = std::move(password);
    return config;
}

// The process id and test name in the path keep parallel test processes apart; instance separates
// several objects within one test. Since root_ is built from dir_, dir_ must stay declared before
// it. The login falls back to defaults when config names no expected user or password.
ToolRun::ToolRun(sim::SimulatorConfig config, const std::string& instance)
    : dir_(fs::temp_directory_path() /
           ("ulvo-tool-run-" + std::to_string(getpid()) + "-" + testName() + instance)),
      root_(dir_ / "gateway"),
      user_(config.expectedUser.value_or("operator")),
      password_(config.expectedPassword.value_or("operator-password")),
      sleeps_(dir_ / "sleeps.log") {
    // A directory left by an earlier process with the same id would otherwise mix old accounts
    // into this scenario.
    fs::remove_all(dir_);
    fs::create_directories(root_ / "var" / "files");
    auto pki = createTestPki(dir_ / "pki");
    EXPECT_TRUE(pki) << pki.error().message();
    // EXPECT_TRUE records a failure but does not stop the constructor, so the result is
    // dereferenced only when it holds a value.
    if (pki) {
        pki_ = *pki;
    }
    writeFile(etc() / "ulvo.config", "root_dir = " + root_.string() + "\n");
    writeFile(root_ / "conf.d" / "rp",
              "rp.enable = yes\nrp.upstreams[" + kUpstream + "].address = 192.0.2.10:443\n");
    // These assignments override any TLS settings the caller put in config, and must come before
    // the simulator is made from it.
    config.tls = true;
    config.certFile = pki_.serverCert.string();
    config.keyFile = pki_.serverKey.string();
    sm_ = std::make_unique<sim::MockStorageManager>(config);
    EXPECT_TRUE(sm_->start());
}

ToolRun::~ToolRun() {
    // The simulator was given certificate paths inside dir_, so it is stopped before the directory
    // goes.
    sm_->stop();
    fs::remove_all(dir_);
}

// Calling this again with the same name rewrites the account's file, which changes its failover
// state.
void ToolRun::addAccount(const std::string& name, bool failedOver) {
    writeFile(root_ / "var" / "files" / name / ".info",
              "rp.home-dc-uid = " + kUpstream + "\nfailover = " + (failedOver ? "1" : "0") + "\n");
}

// The file name is fixed, so a second call replaces the list that an earlier returned path refers
// to.
std::string ToolRun::listFile(const std::string& content) {
    const fs::path path = dir_ / "accounts.txt";
    writeFile(path, content);
    return path.string();
}

// hosts_ stays empty until setHosts is called, and sandboxCommand then leaves out --hosts.
std::vector<std::string> ToolRun::command(const std::vector<std::string>& args,
                                          const fs::path& caBundle) const {
    return sandboxCommand(etc(), caBundle.empty() ? pki_.caCert : caBundle, args, hosts_);
}

void ToolRun::setHosts(const std::string& content) {
    hosts_ = dir_ / "hosts";
    writeFile(hosts_, content);
}

std::vector<std::string> ToolRun::withLogin(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-s", sm_->baseUrl(), "-u", user_, "-p", password_};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

ProcessResult ToolRun::run(const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
    return runProcess(command(withLogin(args)), env);
}

ProcessResult ToolRun::runWithoutWaiting(const std::vector<std::string>& args) {
    return runProcess(command(withLogin(args)), sleeps_.env());
}

void ToolRunTest::SetUp() {
    // GTEST_SKIP returns from SetUp and the test body does not run, so tool() is not reached while
    // tool_ is still null.
    if (auto reason = sandboxUnavailable()) {
        GTEST_SKIP() << *reason;
    }
    tool_ = std::make_unique<ToolRun>();
    tool_->addAccount("a", false);
}

}  // namespace tool_run

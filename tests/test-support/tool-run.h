// The shipped binary against the Storage Manager simulator, for fault,
// credential and environment scenarios: a gateway of real files in a temporary
// directory, the tool run through sandbox-run (fixture /etc/norvane, the test
// CA as the system's trusted authorities), the simulator on loopback over HTTPS.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/mock-storage-manager.h"
#include "tests/test-support/run-process.h"
#include "tests/test-support/test-ca.h"

namespace tool_run {

inline const std::string kUpstream = "6f0e2c1a-7d3b-4b8e-9f1a-2c3d4e5f6a7b";
inline const std::string kFailoverPath = "/api/infra_manager/v1/accounts:failover";

// Why the tool cannot be run in a sandbox here (not root, no mount namespace),
// or nothing when it can.
std::optional<std::string> sandboxUnavailable();

// sandbox-run --etc-norvane etc --ca-bundle caBundle -- the tool with args.
// With hosts, also --hosts hosts.
std::vector<std::string> sandboxCommand(const std::filesystem::path& etc,
                                        const std::filesystem::path& caBundle,
                                        const std::vector<std::string>& args,
                                        const std::filesystem::path& hosts = {});

void writeFile(const std::filesystem::path& path, const std::string& content);

// The tool's sleeps recorded instead of waited: a child given env() has every
// sleep return at once (a preloaded library) and its length logged to log,
// while its monotonic clock moves on by the time slept.
class RecordedSleeps {
  public:
    explicit RecordedSleeps(std::filesystem::path log);

    // This process's environment with the preload and the log added.
    std::vector<std::string> env() const;
    // base with the preload and the log added.
    std::vector<std::string> env(const std::vector<std::string>& base) const;
    // Each sleep asked for since the last clear(), in milliseconds, in order.
    std::vector<long long> millis() const;
    void clear() const;

  private:
    std::filesystem::path log_;
};

// One scenario's gateway, simulator and command line. Skips (GTEST_SKIP in the
// test's SetUp) when the sandbox is unavailable.
class ToolRun {
  public:
    // Makes the gateway (rp.enable = yes, one upstream, no accounts) under a
    // directory named after the running test (and instance, for a test that
    // runs several at once), and starts the simulator with config (TLS and
    // certificate fields are filled in here).
    explicit ToolRun(sim::SimulatorConfig config = {}, const std::string& instance = "");
    ~ToolRun();
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path etc() const { return dir_ / "etc-norvane"; }
    const TestPki& pki() const { return pki_; }
    sim::MockStorageManager& sm() { return *sm_; }

    void addAccount(const std::string& name, bool failedOver);
    // Writes a list file and returns its path.
    std::string listFile(const std::string& content);
    // Runs the tool with content as its /etc/hosts.
    void setHosts(const std::string& content);

    // sandbox-run ... -- tool args; caBundle replaces the trusted authority.
    std::vector<std::string> command(const std::vector<std::string>& args,
                                     const std::filesystem::path& caBundle = {}) const;
    // The connection options (-s URL -u USER -p PASSWORD) and then args.
    std::vector<std::string> withLogin(const std::vector<std::string>& args) const;
    ProcessResult run(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {});
    // run() with the tool's sleeps recorded in sleeps() instead of waited.
    ProcessResult runWithoutWaiting(const std::vector<std::string>& args);
    const RecordedSleeps& sleeps() const { return sleeps_; }

  private:
    std::filesystem::path dir_;
    std::filesystem::path root_;
    TestPki pki_;
    std::filesystem::path hosts_;
    std::string user_;
    std::string password_;
    std::unique_ptr<sim::MockStorageManager> sm_;
    RecordedSleeps sleeps_;
};

// A simulator config whose user and password must be sent exactly.
sim::SimulatorConfig withCredentials(std::string user, std::string password);

// A fixture whose scenarios run the tool on a fresh ToolRun holding account
// "a", not failed over; skipped when the sandbox is unavailable.
class ToolRunTest : public ::testing::Test {
  protected:
    void SetUp() override;

    ToolRun& tool() { return *tool_; }

    std::unique_ptr<ToolRun> tool_;
};

}  // namespace tool_run

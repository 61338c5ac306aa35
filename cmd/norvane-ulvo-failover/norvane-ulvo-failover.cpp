// The run: command line, lock, reverse-proxy check, account selection, the
// batched operation, the report, and the release of the lock.
#include <sys/prctl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "client/failover-req.h"
#include "client/http-transport.h"
#include "client/masking.h"
#include "cmd/norvane-ulvo-failover/status-line.h"
#include "common/format.h"
#include "diag/diag.h"
#include "dyx_io/config/config.h"
#include "gateway/accounts.h"
#include "gateway/batches.h"
#include "gateway/gateway.h"
#include "gateway/lockfile.h"
#include "gateway/run-history.h"
#include "gateway/skip-tally.h"
#include "text/url.h"

namespace {

constexpr int kLockAttempts = 60;
constexpr std::chrono::seconds kLockWait{1};
constexpr std::string_view kSuccessLine = "Operation completed successfully";

// The run's history, kept from the moment the lock is held.
RunHistory& history() {
    static RunHistory runHistory;
    return runHistory;
}

// What the run's steps report: shown on the status line, and the batches kept
// in the run's history as well. The lock and the account scan report through
// the functions it makes; the calls and the batches to the object itself.
class RunObserver final : public OperationObserver, public CallObserver {
  public:
    // The lock's busy attempts.
    static LockBusyFn lockBusy() {
        return [](std::string_view path, long holder, int attempt, int attempts) {
            statusLine().lockWait(path, holder, attempt, attempts);
        };
    }
    // How the state files are retried, with the busy ones shown.
    static RetryPolicy stateFileRetries() {
        RetryPolicy policy;
        policy.onBusy = [](std::string_view path, int retry, int retries) {
            statusLine().stateFileBusy(path, retry, retries);
        };
        return policy;
    }
    // The accounts a list route has checked.
    static ScanProgressFn scanProgress() {
        return [](std::size_t checked, std::size_t listed) { statusLine().scan(checked, listed); };
    }

    void authenticating() override { statusLine().authenticating(); }
    void batchSending(const BatchProgress& progress,
                      std::span<const std::string> accounts) override {
        statusLine().batch(progress);
        history().sending(progress.number, progress.batches, accounts);
    }
    void batchResult(std::int64_t number, BatchOutcome outcome, std::int64_t code,
                     std::string_view message) override {
        history().result(number, batchOutcomeName(outcome), code, message);
    }
    void batchAccepted() override { statusLine().batchAccepted(); }
    void batchFailed(std::int64_t code) override { statusLine().batchFailed(code); }

    void callStarted(std::chrono::milliseconds limit) override { statusLine().callStarted(limit); }
    void callEnded() override { statusLine().callEnded(); }
    void attemptFailed(std::string_view call, int attempt, int attempts, std::string_view cause,
                       std::chrono::seconds wait) override {
        statusLine().retryWait(call, attempt, attempts, cause, wait);
    }
    void retryWaitOver() override { statusLine().retryOver(); }
    void replyLost() override { statusLine().replyLost(); }
};

// Tells, with -V, why a list route left an account out, and counts the
// reasons for the operator at a terminal and the history. When none listens,
// the list routes need not build the reasons at all. An upstream's listing also
// meets the accounts of other upstreams, which were never candidates: those are
// not counted (ofUpstream).
SkipFn skippedAccountListener(SkipTally& leftOut, bool ofUpstream = false) {
    const bool counting = statusLine().terminal() || history().active();
    if (!traceEnabled() && !counting) {
        return {};
    }
    return [&leftOut, counting, ofUpstream](std::string_view name, const Skip& why) {
        // The text is made only for the trace that shows it.
        if (traceEnabled()) {
            traceProgressf("skipping account '{}': {}", showName(name), skipError(why));
        }
        if (counting && !(ofUpstream && why.reason == SkipReason::kOtherUpstream)) {
            leftOut.add(why.reason);
        }
    };
}

// On a terminal, after the selection line: how many accounts were left out, and why.
void noteLeftOut(const SkipTally& leftOut, bool failover) {
    if (leftOut.total() > 0) {
        const auto& delays = RetryPolicy{}.delays;
        statusLine().note(leftOut.summary(
            failover, std::accumulate(delays.begin(), delays.end(), std::chrono::milliseconds(0))));
    }
}

std::vector<std::string> accountsOfUpstream(config::DYXConfig rp, const std::string& uuid,
                                            bool failover, SkipTally& leftOut) {
    setOutOfMemoryExit(kExitConfig, "getting accounts from upstream");
    if (auto configured = checkUpstreamConfigured(uuid, rp); !configured) {
        dief(kExitConfig, "{}", configured.error());
    }
    auto accounts =
        getAccountsFromUpstream(uuid, failover, skippedAccountListener(leftOut, true),
                                RunObserver::stateFileRetries(), RunObserver::scanProgress());
    if (!accounts) {
        dief(kExitConfig, "failed to get accounts from upstream: {}", accounts.error());
    }
    writeStdout(fmt::format("Found {} accounts from upstream: {}\n", accounts->size(), uuid));
    noteLeftOut(leftOut, failover);
    return std::move(*accounts);
}

std::vector<std::string> accountsOfListFile(const std::string& path, bool failover,
                                            SkipTally& leftOut) {
    setOutOfMemoryExit(kExitConfig, "reading accounts from file");
    auto accounts =
        readAccountsFromFile(path, failover, skippedAccountListener(leftOut),
                             RunObserver::stateFileRetries(), RunObserver::scanProgress());
    if (!accounts) {
        dief(kExitConfig, "failed to read accounts from file: {}", accounts.error());
    }
    writeStdout(fmt::format("Read {} accounts from file: {}\n", accounts->size(), path));
    noteLeftOut(leftOut, failover);
    return std::move(*accounts);
}

std::vector<std::string> singleAccount(const std::string& name, bool failover) {
    setOutOfMemoryExit(kExitConfig, "validating the account");
    if (auto valid = validateAccount(name, failover, "", RunObserver::stateFileRetries()); !valid) {
        dief(kExitConfig, "account '{}': {}", name, valid.error());
    }
    writeStdout(fmt::format("Processing single account: {}\n", name));
    return {name};
}

std::vector<std::string> selectAccounts(config::DYXConfig rp, const Options& o,
                                        SkipTally& leftOut) {
    if (!o.upstreamUuid.empty()) {
        return accountsOfUpstream(rp, o.upstreamUuid, o.failover, leftOut);
    }
    if (!o.in.empty()) {
        return accountsOfListFile(o.in, o.failover, leftOut);
    }
    if (!o.account.empty()) {
        return singleAccount(o.account, o.failover);
    }
    dief(kExitConfig, "no account selection method specified");
}

void takeLock(Lockfile& lock) {
    const auto acquired =
        lock.TryLock(kLockAttempts, realSleep, kLockWait, RunObserver::lockBusy());
    if (!acquired) {
        dief(kExitLockError, "error during file '{}' locking: {}", lock.path(), acquired.error());
    }
    if (!*acquired) {
        dief(kExitLockTimeout, "timed out waiting to acquire lock file");
    }
}

// The Storage Manager URI as the history keeps it: without its user info.
std::string uriWithoutUserInfo(const std::string& uri) {
    Result<Url> url = parseUrl(uri);
    if (!url) {
        return displayUrl(uri);
    }
    url->userInfo.reset();
    return urlText(*url);
}

RunStart runStart(const Options& o) {
    RunStart run{.failover = o.failover,
                 .route = "account",
                 .selection = o.account,
                 .batchSize = o.batchSize,
                 .storageManager = uriWithoutUserInfo(o.storageManager),
                 .user = o.user,
                 .version = ULVO_VERSION};
    if (!o.upstreamUuid.empty()) {
        run.route = "upstream";
        run.selection = o.upstreamUuid;
    } else if (!o.in.empty()) {
        run.route = "list";
        std::error_code failed;
        const std::filesystem::path path = std::filesystem::absolute(o.in, failed);
        run.selection = failed ? o.in : path.string();
    }
    return run;
}

// The left-out counts by the names the history gives the reasons.
std::map<std::string, std::size_t> leftOutCounts(const SkipTally& leftOut) {
    std::map<std::string, std::size_t> counts;
    for (std::size_t i = 0; i < kSkipReasonNames.size(); ++i) {
        if (const std::size_t n = leftOut.count(static_cast<SkipReason>(i)); n > 0) {
            counts.emplace(kSkipReasonNames[i], n);
        }
    }
    return counts;
}

// The line that ends a failed run on a terminal: where its record is shown.
std::string historyPointer() {
    if (!statusLine().terminal() || !history().active()) {
        return "";
    }
    return fmt::format("the record of this run: norvane-ulvo-accounts history show {}\n",
                       history().id());
}

std::string recordFatalEnd(int status, std::string_view message) {
    history().end(status, message);
    return historyPointer();
}

// Starts the history of the run, which holds the lock: a history that cannot
// be written is said on a terminal and changes nothing else.
void startHistory(const Options& o) {
    history() = RunHistory::open(getUlvoRootDir(), [](const Error& why) {
        statusLine().note(fmt::format("the run history could not be written: {}", why));
    });
    history().start(runStart(o));
    setFatalExitHook(recordFatalEnd);
    statusLine().setInterruptNote(historyPointer());
}

}  // namespace

int main(int argc, char** argv) {
    // Not dumpable from the start, before a credential is read: a core dump
    // would hold the password, the client secret and the access token.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    prepareProcess();
    prepareStatusLine();
    setOutOfMemoryExit(kExitConfig, "reading the command line");
    parseArgs(argc, argv);
    const Options& o = options();
    startStatusLine();

    // Held for the whole run; a fatal exit leaves its release to the system.
    setOutOfMemoryExit(kExitConfig, "taking the lock");
    static Lockfile lock = createLockFile();
    takeLock(lock);
    startHistory(o);

    setOutOfMemoryExit(kExitConfig, "reading the reverse-proxy settings");
    auto rp = readReverseProxySettings();
    if (!rp) {
        dief(kExitConfig, "{}", rp.error());
    }
    const config::ScopedConfig settings(*rp);

    SkipTally leftOut;
    const std::vector<std::string> accounts = selectAccounts(settings.get(), o, leftOut);
    history().selected(accounts.size(), splitIntoBatches(accounts.size(), o.batchSize).size(),
                       leftOutCounts(leftOut));
    if (accounts.empty()) {
        dief(kExitConfig, "no valid accounts found to process");
    }

    RunObserver observer;
    HttpSettings http;
    http.observer = &observer;
    performOperation(o.storageManager, o.user, o.password, accounts, o.failover, o.batchSize, http,
                     &observer);
    setOutOfMemoryExit(kExitConfig, "ending the run");
    writeStdout(fmt::format("\n{}\n", kSuccessLine));
    history().end(kExitOk, kSuccessLine);

    (void)lock.Unlock();
    return kExitOk;
}

// The run: command line, lock, reverse-proxy check, account selection, the
// batched operation, the report, and the release of the lock.
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "cmd/norvane-ulvo-failover/accounts.h"
#include "cmd/norvane-ulvo-failover/args.h"
#include "cmd/norvane-ulvo-failover/batches.h"
#include "cmd/norvane-ulvo-failover/diag.h"
#include "cmd/norvane-ulvo-failover/failover-req.h"
#include "cmd/norvane-ulvo-failover/gateway.h"
#include "cmd/norvane-ulvo-failover/lockfile.h"
#include "cmd/norvane-ulvo-failover/masking.h"
#include "cmd/norvane-ulvo-failover/run-history.h"
#include "cmd/norvane-ulvo-failover/skip-tally.h"
#include "cmd/norvane-ulvo-failover/status-line.h"
#include "cmd/norvane-ulvo-failover/url.h"
#include "common/format.h"
#include "dyx_io/config/config.h"

namespace {

constexpr int kLockAttempts = 60;
constexpr std::string_view kSuccessLine = "Operation completed successfully";

// The run's history, kept from the moment the lock is held.
RunHistory& history() {
    static RunHistory runHistory;
    return runHistory;
}

// Only these exact values of rp.enable mark the node as the reverse proxy.
bool isReverseProxy(config::DYXConfig rp) {
    const auto enabled = config::GetString(rp, "rp.enable");
    const std::string value = enabled ? *enabled : std::string();
    return value == "yes" || value == "y" || value == "1";
}

// Tells, with -V, why a list route left an account out, and counts the
// reasons for the operator at a terminal and the history. When none listens,
// the list routes need not build the reasons at all. An upstream's listing also
// meets the accounts of other upstreams, which were never candidates: those are
// not counted (ofUpstream).
SkipFn skippedAccountListener(SkipTally& leftOut, bool ofUpstream = false) {
    const bool counting = statusOnTerminal() || history().active();
    if (!traceEnabled() && !counting) {
        return {};
    }
    return [&leftOut, counting, ofUpstream](std::string_view name, const Error& why) {
        traceProgressf("skipping account '{}': {}", showName(name), why);
        if (counting && !(ofUpstream && skipReasonOf(why) == SkipReason::kOtherUpstream)) {
            leftOut.add(why);
        }
    };
}

// On a terminal, after the selection line: how many accounts were left out, and why.
void noteLeftOut(const SkipTally& leftOut, bool failover) {
    if (leftOut.total() > 0) {
        const auto& delays = RetryPolicy{}.delays;
        statusNote(leftOut.summary(
            failover, std::accumulate(delays.begin(), delays.end(), std::chrono::milliseconds(0))));
    }
}

std::vector<std::string> accountsOfUpstream(config::DYXConfig rp, const std::string& uuid,
                                            bool failover, SkipTally& leftOut) {
    setOutOfMemoryExit(kExitConfig, "getting accounts from upstream");
    if (getUpstreamValue("address", uuid, rp).empty()) {
        dief(kExitConfig, "upstream UUID '{}' not found in rp config", uuid);
    }
    auto accounts = getAccountsFromUpstream(uuid, failover, skippedAccountListener(leftOut, true));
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
    auto accounts = readAccountsFromFile(path, failover, skippedAccountListener(leftOut));
    if (!accounts) {
        dief(kExitConfig, "failed to read accounts from file: {}", accounts.error());
    }
    writeStdout(fmt::format("Read {} accounts from file: {}\n", accounts->size(), path));
    noteLeftOut(leftOut, failover);
    return std::move(*accounts);
}

std::vector<std::string> singleAccount(const std::string& name, bool failover) {
    setOutOfMemoryExit(kExitConfig, "validating the account");
    if (auto valid = validateAccount(name, failover, ""); !valid) {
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
    const auto acquired = lock.TryLock(kLockAttempts);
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
    const std::pair<SkipReason, const char*> names[] = {
        {SkipReason::kDirection, "already_in_state"},
        {SkipReason::kOtherUpstream, "other_upstream"},
        {SkipReason::kNoStateFile, "no_state_file"},
        {SkipReason::kBusy, "busy"},
        {SkipReason::kUnreadable, "unreadable"},
        {SkipReason::kInvalidName, "invalid_name"},
    };
    std::map<std::string, std::size_t> counts;
    for (const auto& [reason, name] : names) {
        if (const std::size_t n = leftOut.count(reason); n > 0) {
            counts[name] = n;
        }
    }
    return counts;
}

// The line that ends a failed run on a terminal: where its record is shown.
std::string historyPointer() {
    if (!statusOnTerminal() || !history().active()) {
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
        statusNote(fmt::format("the run history could not be written: {}", why));
    });
    history().start(runStart(o));
    setFatalExitHook(recordFatalEnd);
    statusInterruptNote(historyPointer());
}

// The history's view of the batches.
class HistoryObserver final : public OperationObserver {
  public:
    void batchSending(std::int64_t number, std::int64_t batches,
                      std::span<const std::string> accounts) override {
        history().sending(number, batches, accounts);
    }
    void batchResult(std::int64_t number, BatchOutcome outcome, std::int64_t code,
                     std::string_view message) override {
        history().result(number, batchOutcomeName(outcome), code, message);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Not dumpable from the start, before a credential is read: a core dump
    // would hold the password, the client secret and the access token.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    prepareProcess();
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
    auto rp = config::ParseFile(getRpConfig());
    if (!rp) {
        dief(kExitConfig, "failed to parse rp config: {}", rp.error());
    }
    const config::ScopedConfig settings(*rp);
    if (!isReverseProxy(settings.get())) {
        dief(kExitConfig, "must be run on the ULVO reverse proxy");
    }

    SkipTally leftOut;
    const std::vector<std::string> accounts = selectAccounts(settings.get(), o, leftOut);
    history().selected(accounts.size(), splitIntoBatches(accounts.size(), o.batchSize).size(),
                       leftOutCounts(leftOut));
    if (accounts.empty()) {
        dief(kExitConfig, "no valid accounts found to process");
    }

    HistoryObserver observer;
    performOperation(o.storageManager, o.user, o.password, accounts, o.failover, o.batchSize, {},
                     &observer);
    setOutOfMemoryExit(kExitConfig, "ending the run");
    writeStdout(fmt::format("\n{}\n", kSuccessLine));
    history().end(kExitOk, kSuccessLine);

    (void)lock.Unlock();
    return kExitOk;
}

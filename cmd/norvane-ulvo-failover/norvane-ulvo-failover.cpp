// The run: command line, lock, reverse-proxy check, account selection, the
// batched operation, the report, and the release of the lock.
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "cmd/norvane-ulvo-failover/accounts.h"
#include "cmd/norvane-ulvo-failover/args.h"
#include "cmd/norvane-ulvo-failover/diag.h"
#include "cmd/norvane-ulvo-failover/failover-req.h"
#include "cmd/norvane-ulvo-failover/gateway.h"
#include "cmd/norvane-ulvo-failover/lockfile.h"
#include "cmd/norvane-ulvo-failover/skip-tally.h"
#include "cmd/norvane-ulvo-failover/status-line.h"
#include "dyx_io/config/config.h"

namespace {

constexpr int kLockAttempts = 60;

// Only these exact values of rp.enable mark the node as the reverse proxy.
bool isReverseProxy(config::DYXConfig rp) {
    const auto enabled = config::GetString(rp, "rp.enable");
    const std::string value = enabled ? *enabled : std::string();
    return value == "yes" || value == "y" || value == "1";
}

// Tells, with -V, why a list route left an account out, and counts the
// reasons for the operator at a terminal. When neither listens, the list
// routes need not build the reasons at all. An upstream's listing also meets
// the accounts of other upstreams, which were never candidates: those are not
// counted (ofUpstream).
SkipFn skippedAccountListener(SkipTally& leftOut, bool ofUpstream = false) {
    const bool counting = statusOnTerminal();
    if (!traceEnabled() && !counting) {
        return {};
    }
    return [&leftOut, counting, ofUpstream](std::string_view name, const Error& why) {
        traceProgressf("skipping account '{}': {}", name, why);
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
                                            bool failover) {
    setRunStep(kExitConfig, "getting accounts from upstream");
    if (getUpstreamValue("address", uuid, rp).empty()) {
        dief(kExitConfig, "upstream UUID '{}' not found in rp config", uuid);
    }
    SkipTally leftOut;
    auto accounts = getAccountsFromUpstream(uuid, failover, skippedAccountListener(leftOut, true));
    if (!accounts) {
        dief(kExitConfig, "failed to get accounts from upstream: {}", accounts.error());
    }
    writeStdout(fmt::format("Found {} accounts from upstream: {}\n", accounts->size(), uuid));
    noteLeftOut(leftOut, failover);
    return std::move(*accounts);
}

std::vector<std::string> accountsOfListFile(const std::string& path, bool failover) {
    setRunStep(kExitConfig, "reading accounts from file");
    SkipTally leftOut;
    auto accounts = readAccountsFromFile(path, failover, skippedAccountListener(leftOut));
    if (!accounts) {
        dief(kExitConfig, "failed to read accounts from file: {}", accounts.error());
    }
    writeStdout(fmt::format("Read {} accounts from file: {}\n", accounts->size(), path));
    noteLeftOut(leftOut, failover);
    return std::move(*accounts);
}

std::vector<std::string> singleAccount(const std::string& name, bool failover) {
    setRunStep(kExitConfig, "validating the account");
    if (auto valid = validateAccount(name, failover, ""); !valid) {
        dief(kExitConfig, "account '{}': {}", name, valid.error());
    }
    writeStdout(fmt::format("Processing single account: {}\n", name));
    return {name};
}

std::vector<std::string> selectAccounts(config::DYXConfig rp, const Options& o) {
    if (!o.upstreamUuid.empty()) {
        return accountsOfUpstream(rp, o.upstreamUuid, o.failover);
    }
    if (!o.in.empty()) {
        return accountsOfListFile(o.in, o.failover);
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

}  // namespace

int main(int argc, char** argv) {
    prepareProcess();
    setRunStep(kExitConfig, "reading the command line");
    parseArgs(argc, argv);
    const Options& o = options();
    startStatusLine();

    // Held for the whole run; a fatal exit leaves its release to the system.
    setRunStep(kExitConfig, "taking the lock");
    static Lockfile lock = createLockFile();
    takeLock(lock);

    setRunStep(kExitConfig, "reading the reverse-proxy settings");
    auto rp = config::ParseFile(getRpConfig());
    if (!rp) {
        dief(kExitConfig, "failed to parse rp config: {}", rp.error());
    }
    if (!isReverseProxy(*rp)) {
        dief(kExitConfig, "must be run on the ULVO reverse proxy");
    }

    const std::vector<std::string> accounts = selectAccounts(*rp, o);
    if (accounts.empty()) {
        dief(kExitConfig, "no valid accounts found to process");
    }

    performOperation(o.storageManager, o.user, o.password, accounts, o.failover, o.batchSize);
    setRunStep(kExitConfig, "ending the run");
    writeStdout("\nOperation completed successfully\n");

    config::Close(*rp);
    (void)lock.Unlock();
    return kExitOk;
}

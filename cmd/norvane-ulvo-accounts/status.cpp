/*
 * Finds the accounts a selection stands for, reads the state of each and, when asked to wait,
 * repeats that until all agree or time runs out. readStatus chooses the source of the names, and
 * waitForState calls it afresh each round. An account that cannot be read stays in the result with
 * its error instead of failing the reading; only failing to get the names is an error. hasReached
 * is the one test of success, shared with the reports.
 */
#include "cmd/norvane-ulvo-accounts/status.h"

#include <algorithm>
#include <unordered_set>

namespace {

// insert reports false for a name already seen, so the first occurrence stays in place: a, b, a
// becomes a, b.
std::vector<std::string> withoutRepeats(std::vector<std::string> names) {
    std::unordered_set<std::string> seen;
    std::erase_if(names, [&seen](const std::string& name) { return !seen.insert(name).second; });
    return names;
}

std::vector<AccountStatus> readEach(const std::vector<std::string>& names,
                                    const RetryPolicy& policy) {
    std::vector<AccountStatus> accounts;
    accounts.reserve(names.size());
    for (const std::string& name : names) {
        accounts.push_back({name, readAccountState(name, policy)});
    }
    return accounts;
}

Result<std::vector<AccountStatus>> readUpstream(const std::string& upstreamUuid,
                                                const RetryPolicy& policy) {
    auto names = listAccountDirectories();
    if (!names) {
        return std::unexpected(
            wrapf(names.error(), "failed to get accounts from upstream: {}", names.error()));
    }
    std::vector<AccountStatus> accounts;
    for (std::string& name : *names) {
        auto state = readAccountState(name, policy);
        // An unreadable account is kept because it might belong to this upstream; dropping it
        // could let a wait end too early.
        if (!state || state->homeUpstream == upstreamUuid) {
            accounts.push_back({std::move(name), std::move(state)});
        }
    }
    return accounts;
}

std::size_t countReached(const std::vector<AccountStatus>& accounts, bool failover) {
    return static_cast<std::size_t>(std::ranges::count_if(
        accounts, [failover](const AccountStatus& a) { return hasReached(a, failover); }));
}

}  // namespace

// Each account adds to exactly one count, so the three sum to the size of the list.
StatusCounts countStates(const std::vector<AccountStatus>& accounts) {
    StatusCounts counts;
    for (const AccountStatus& account : accounts) {
        if (!account.state) {
            ++counts.unreadable;
        } else if (account.state->inFailover) {
            ++counts.inFailover;
        } else {
            ++counts.notInFailover;
        }
    }
    return counts;
}

// False in both directions for an unreadable account, so a negated result does not mean that the
// account is in the opposite state.
bool hasReached(const AccountStatus& account, bool failover) {
    return account.state && account.state->inFailover == failover;
}

Result<std::vector<AccountStatus>> readStatus(const Selection& selection,
                                              const RetryPolicy& policy) {
    // An upstream takes precedence over a list file, and the single account is used only when both
    // are empty.
    if (!selection.upstreamUuid.empty()) {
        return readUpstream(selection.upstreamUuid, policy);
    }
    if (!selection.in.empty()) {
        auto names = readAccountNamesFromFile(selection.in);
        if (!names) {
            return std::unexpected(
                wrapf(names.error(), "failed to read accounts from file: {}", names.error()));
        }
        return readEach(withoutRepeats(std::move(*names)), policy);
    }
    return readEach({selection.account}, policy);
}

Result<WaitOutcome> waitForState(const Selection& selection, bool failover,
                                 std::chrono::seconds limit, const WaitClock& clock,
                                 const WaitProgressFn& onProgress, const RetryPolicy& policy) {
    // Fixed before the first reading, so the time spent reading counts against the limit.
    const auto deadline = clock.now() + limit;
    for (;;) {
        TRY_ASSIGN(std::vector<AccountStatus> accounts, readStatus(selection, policy));
        const std::size_t reached = countReached(accounts, failover);
        if (onProgress) {
            onProgress(reached, accounts.size());
        }
        const bool all = reached == accounts.size();
        const auto now = clock.now();
        // Tested after a reading, so even a limit of zero gives one. An empty list counts as
        // reached, as 0 equals 0.
        if (all || now >= deadline) {
            return WaitOutcome{std::move(accounts), all};
        }
        // The shorter of interval and remaining time: a limit of 5 s with instant readings reads
        // at 0, 2, 4 and 5 s. Rounding up matters for the last fraction of a millisecond, which
        // would otherwise become a sleep of zero and a busy loop.
        clock.sleep(
            std::min(clock.interval, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
}

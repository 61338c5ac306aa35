/*
 * Works out what a run would send without sending it: the selection is resolved to accounts, and
 * their number is split into batches. An upstream takes precedence over a list file, and a list
 * file over a single account. Skipped accounts gather in the same Plan as the accepted ones. Only
 * a failing upstream or list file gives an error; a selection with nothing to send is still a
 * plan, with refusal set.
 */
#include "cmd/norvane-ulvo-accounts/plan.h"

namespace {

Result<std::vector<std::string>> selectLikeARun(const Selection& selection, bool failover,
                                                const RetryPolicy& policy, Plan& plan) {
    const SkipFn noteLeftOut = [&plan](std::string_view name, const Skip& why) {
        plan.leftOut.push_back({std::string(name), skipError(why).message(), why.reason});
    };
    if (!selection.upstreamUuid.empty()) {
        auto accounts =
            getAccountsFromUpstream(selection.upstreamUuid, failover, noteLeftOut, policy);
        if (!accounts) {
            return std::unexpected(wrapf(
                accounts.error(), "failed to get accounts from upstream: {}", accounts.error()));
        }
        return accounts;
    }
    if (!selection.in.empty()) {
        auto accounts = readAccountsFromFile(selection.in, failover, noteLeftOut, policy);
        if (!accounts) {
            return std::unexpected(
                wrapf(accounts.error(), "failed to read accounts from file: {}", accounts.error()));
        }
        return accounts;
    }
    auto admitted = checkAccount(selection.account, failover, "", noteLeftOut, policy);
    if (!admitted) {
        // Out of descriptors or memory: the run would refuse the account with this text.
        plan.leftOut.push_back(
            {selection.account, admitted.error().message(), SkipReason::kUnreadable});
    }
    // The refusal quotes the last entry of leftOut: the one pushed just above, or, when
    // checkAccount answered false, the one it has to have reported through noteLeftOut. Without an
    // entry, back() would be undefined.
    if (!admitted || !*admitted) {
        plan.refusal =
            fmt::format("account '{}': {}", selection.account, plan.leftOut.back().reason);
        return std::vector<std::string>{};
    }
    return std::vector<std::string>{selection.account};
}

}  // namespace

Result<Plan> makePlan(const Selection& selection, bool failover, std::int64_t batchSize,
                      const RetryPolicy& policy) {
    Plan plan;
    TRY_ASSIGN(plan.accounts, selectLikeARun(selection, failover, policy, plan));
    // A single account that was turned down already has its own refusal, which is kept; the
    // general text is for an upstream or a file that gave no accounts.
    if (plan.accounts.empty() && !plan.refusal) {
        plan.refusal = "no valid accounts found to process";
    }
    plan.batches = splitIntoBatches(plan.accounts.size(), batchSize);
    return plan;
}

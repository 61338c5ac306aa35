#include "cmd/norvane-ulvo-accounts/plan.h"

namespace {

Result<std::vector<std::string>> selectLikeARun(const Selection& selection, bool failover,
                                                const RetryPolicy& policy, Plan& plan) {
    const SkipFn noteLeftOut = [&plan](std::string_view name, const Error& why) {
        plan.leftOut.push_back({std::string(name), why.message(), skipReasonOf(why)});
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
    if (auto valid = validateAccount(selection.account, failover, "", policy); !valid) {
        plan.leftOut.push_back(
            {selection.account, valid.error().message(), skipReasonOf(valid.error())});
        plan.refusal = fmt::format("account '{}': {}", selection.account, valid.error());
        return std::vector<std::string>{};
    }
    return std::vector<std::string>{selection.account};
}

}  // namespace

Result<Plan> makePlan(const Selection& selection, bool failover, std::int64_t batchSize,
                      const RetryPolicy& policy) {
    Plan plan;
    TRY_ASSIGN(plan.accounts, selectLikeARun(selection, failover, policy, plan));
    if (plan.accounts.empty() && !plan.refusal) {
        plan.refusal = "no valid accounts found to process";
    }
    plan.batches = splitIntoBatches(plan.accounts.size(), batchSize);
    return plan;
}

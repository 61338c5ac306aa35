// What a failover or failback run would send: its account list, cut into its
// batches, and the candidates it would leave out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/norvane-ulvo-accounts/command-line.h"
#include "common/error.h"
#include "gateway/accounts.h"
#include "gateway/batches.h"

struct LeftOut {
    std::string account;
    std::string reason;
    SkipReason why = SkipReason::kUnreadable;
};

struct Plan {
    std::vector<std::string> accounts;  // in the order a run sends them, duplicates kept
    std::vector<Batch> batches;
    std::vector<LeftOut> leftOut;  // in the order a run meets them
    // The run's own message when it would end before sending anything (status
    // 255): "account 'NAME': <reason>" or "no valid accounts found to process".
    std::optional<std::string> refusal;
};

// The plan of a run with this selection, direction and batch size, built by
// the run's own selection, validation and batch code. Errors, the run's
// messages: "failed to get accounts from upstream: <error>", "failed to read
// accounts from file: <error>".
Result<Plan> makePlan(const Selection& selection, bool failover, std::int64_t batchSize,
                      const RetryPolicy& policy = {});

// The state of the selected accounts, read once or until they reach a state.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cmd/norvane-ulvo-accounts/command-line.h"
#include "common/error.h"
#include "common/sleep.h"
#include "gateway/accounts.h"

struct AccountStatus {
    std::string account;
    StateRead state;
};

// How many accounts are in failover, not in failover, or cannot be read.
struct StatusCounts {
    std::size_t inFailover = 0;
    std::size_t notInFailover = 0;
    std::size_t unreadable = 0;
};
StatusCounts countStates(const std::vector<AccountStatus>& accounts);

// Whether the account is known to be in the state (true: in failover).
bool hasReached(const AccountStatus& account, bool failover);

// Each selected account's state: the named account; the names of the list file
// in file order, each once; or, for an upstream, every account whose state file
// names it as home, in byte order, together with those whose state file cannot
// be read (their upstream is unknown). Error: "failed to read accounts from
// file: <error>".
Result<std::vector<AccountStatus>> readStatus(const Selection& selection,
                                              const RetryPolicy& policy = {});

// What waiting takes from its caller.
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    SleepFn sleep = realSleep;
    std::chrono::milliseconds interval = std::chrono::seconds(2);
};

// Told after each reading: how many accounts are in the state, of how many.
using WaitProgressFn = std::function<void(std::size_t reached, std::size_t total)>;

struct WaitOutcome {
    std::vector<AccountStatus> last;  // the last reading
    bool reached = false;             // every account was in the state
};

// Reads the states every interval until every selected account is in the state
// (true: in failover) or `limit` has passed since the start; the last reading is
// made at the limit at the latest. Errors as readStatus.
Result<WaitOutcome> waitForState(const Selection& selection, bool failover,
                                 std::chrono::seconds limit, const WaitClock& clock,
                                 const WaitProgressFn& onProgress = {},
                                 const RetryPolicy& policy = {});

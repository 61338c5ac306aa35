// The command line of norvane-ulvo-accounts: a command (plan or status) and
// its options.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

// Exit statuses of its own; the gateway and selection errors end with the
// failover tool's statuses (20, 255).
enum AccountsExit : int {
    kAccountsDone = 0,
    kAccountsWaitRanOut = 1,
    kAccountsUsage = 2,
};

// How accounts are chosen: exactly one of the three is set.
struct Selection {
    std::string account;
    std::string in;
    std::string upstreamUuid;
};

struct AccountsCommand {
    enum class Kind { kHelp, kPlan, kStatus, kHistory, kHistoryShow, kHistoryRemaining };
    Kind kind = Kind::kHelp;
    Selection selection;
    bool failover = false;  // plan: the direction
    std::int64_t batchSize = 100;
    bool json = false;
    // status --wait SECONDS --until failover|failback: the time allowed and
    // the state waited for (true: in failover).
    std::optional<std::int64_t> waitSeconds;
    std::optional<bool> untilFailover;
    // history: the run shown (show, remaining) and how many runs are listed
    // (0: all).
    std::string run;
    std::int64_t limit = 0;
};

// Parses the arguments after the program name. Options take their value as the
// next argument or after "=". Error: a usage message such as "unknown option
// --x" or "plan needs --failover or --failback".
Result<AccountsCommand> parseAccountsCommandLine(std::span<const std::string_view> args);

// The usage text.
std::string_view accountsUsageText();

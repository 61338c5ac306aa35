// The command line of norvane-ulvo-accounts: a command (plan, status or
// upstreams) and its options.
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
    enum class Kind {
        kHelp,
        kVersion,
        kPlan,
        kStatus,
        kUpstreams,
        kHistory,
        kHistoryShow,
        kHistoryRemaining
    };
    Kind kind = Kind::kHelp;
    Selection selection;
    bool failover = false;  // plan: the direction
    std::int64_t batchSize = 100;
    bool json = false;
    bool names = false;  // only the names, one a line
    // status --wait SECONDS --until failover|failback: the time allowed and
    // the state waited for (true: in failover).
    std::optional<std::int64_t> waitSeconds;
    std::optional<bool> untilFailover;
    // history: the run shown (show, remaining) and how many runs are listed
    // (0: all).
    std::string run;
    std::int64_t limit = 0;
};

// Parses the arguments after the program name. plan reads the options of
// norvane-ulvo-failover by that program's own parser and rules (one or two
// dashes, "=value", the boolean spellings), so that a run's arguments can follow
// it as they are; its -s, -u, -p and -V are read and ignored. The other commands'
// options take their value as the next argument or after "=". Error: a usage
// message such as "unknown option --x", the failover tool parser's "flag
// provided but not defined: -x", or "plan needs exactly one of --failover and
// --failback".
Result<AccountsCommand> parseAccountsCommandLine(std::span<const std::string_view> args);

// The same for the process's own arguments (argv[0] is the program); a
// password that plan's arguments hold (-p, and the user info of -s) is then
// overwritten in argv, as norvane-ulvo-failover does, so that the process
// listing no longer shows it. Errors as above.
Result<AccountsCommand> parseAccountsCommandLine(int argc, char** argv);

// The usage text.
std::string_view accountsUsageText();

#include "cmd/norvane-ulvo-accounts/command-line.h"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "cli/args.h"
#include "text/intparse.h"

namespace {

// An argument of a command other than plan: "--name=value" split at its first
// "=", any other argument a name without a value.
struct OptionArgument {
    std::string_view name;
    std::optional<std::string_view> attached;
};
OptionArgument splitOptionArgument(std::string_view argument);

// Whether an option's name asks for the usage text: -h or --help.
bool isHelpOption(std::string_view name);

// The value of the option args[i]: the one after "=", else the next argument,
// which i then moves to. Error: "NAME needs a value" when there is none.
Result<std::string_view> optionValue(const OptionArgument& option,
                                     std::span<const std::string_view> args, std::size_t& i);

// Parses `history [--json] [--limit N]`, `history show RUN [--json]` and
// `history remaining RUN` (args[0] is "history"). Error: a usage message.
Result<AccountsCommand> parseHistoryCommandLine(std::span<const std::string_view> args);

constexpr std::string_view kUsage =
    "usage: norvane-ulvo-accounts plan (--failover | --failback) SELECTION [--batch-size N]\n"
    "           [--json | --names] [-s URI -u USER -p PASS -V]\n"
    "       norvane-ulvo-accounts status SELECTION [--wait SECONDS --until failover|failback]\n"
    "           [--json | --names]\n"
    "       norvane-ulvo-accounts upstreams [--json | --names]\n"
    "       norvane-ulvo-accounts history [--limit N] [--json]\n"
    "       norvane-ulvo-accounts history show RUN [--json]\n"
    "       norvane-ulvo-accounts history remaining RUN\n"
    "       norvane-ulvo-accounts --help | --version\n"
    "\n"
    "SELECTION is one of:\n"
    "  --account NAME          one account\n"
    "  --in FILE               the accounts named in FILE, one per line\n"
    "  --upstream-uuid UUID    every account of that upstream\n"
    "\n"
    "  plan       the accounts a failover or failback run with the same selection would\n"
    "             send, in its batches, and those it would leave out, with the reason;\n"
    "             it reads the options of norvane-ulvo-failover as that program does,\n"
    "             so a run's arguments can follow \"plan\" as they are (-s, -u, -p and\n"
    "             -V are ignored)\n"
    "  status     each account's state; with --wait, read again until every account is\n"
    "             in the named state or SECONDS have passed\n"
    "  upstreams  the upstreams of the reverse-proxy settings and their accounts\n"
    "  history    the runs of norvane-ulvo-failover, newest first; show: one run's\n"
    "             batches and their outcomes; remaining: a list file for --in with\n"
    "             the accounts RUN did not get accepted\n"
    "  --json     one JSON object a line\n"
    "  --names    only the names, one a line (account names can be used as --in FILE)\n"
    "\n"
    "Exit status: 0 done (status --wait: every account reached the state), 1 the wait\n"
    "ran out, 2 usage error, 20 and 255 as norvane-ulvo-failover.\n";

constexpr std::int64_t kMaxBatchSize = 100;
constexpr std::string_view kVersionOption = "--version";

Error usageError(std::string message) {
    return Error(std::move(message));
}

// The number of runs history lists. Error: a usage message.
Result<std::int64_t> parseLimit(std::string_view text) {
    const auto parsed = parseIntLiteral(text);
    if (!parsed || *parsed < 1) {
        return std::unexpected(
            usageError(fmt::format("--limit takes a number of runs from 1, not \"{}\"", text)));
    }
    return *parsed;
}

Result<std::int64_t> parseSeconds(std::string_view text) {
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // At most a day keeps the deadline arithmetic far from overflow.
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > 86400) {
        return std::unexpected(usageError(
            fmt::format("--wait takes a number of seconds from 0 to 86400, not \"{}\"", text)));
    }
    return seconds;
}

Result<bool> parseUntil(std::string_view text) {
    if (text == "failover") {
        return true;
    }
    if (text == "failback") {
        return false;
    }
    return std::unexpected(
        usageError(fmt::format("--until takes failover or failback, not \"{}\"", text)));
}

// Checks what only the whole command line can tell.
Result<void> checkCommand(const AccountsCommand& c, bool failback) {
    const Selection& s = c.selection;
    const int selections = !s.account.empty() + !s.in.empty() + !s.upstreamUuid.empty();
    if (c.json && c.names) {
        return std::unexpected(usageError("give at most one of --json and --names"));
    }
    if (c.kind == AccountsCommand::Kind::kUpstreams) {
        if (selections != 0 || c.failover || failback) {
            return std::unexpected(usageError("upstreams takes only --json or --names"));
        }
        return {};
    }
    if (selections != 1) {
        return std::unexpected(
            usageError("give exactly one of --account, --in and --upstream-uuid"));
    }
    if (c.kind == AccountsCommand::Kind::kPlan) {
        if (c.failover == failback) {
            return std::unexpected(
                usageError("plan needs exactly one of --failover and --failback"));
        }
        if (c.waitSeconds || c.untilFailover) {
            return std::unexpected(usageError("--wait and --until belong to status"));
        }
        return {};
    }
    if (c.failover || failback) {
        return std::unexpected(usageError("--failover and --failback belong to plan"));
    }
    if (c.waitSeconds.has_value() != c.untilFailover.has_value()) {
        return std::unexpected(usageError("--wait and --until go together"));
    }
    return {};
}

// plan's arguments (argv[0] is "plan") read by the failover tool's own parser,
// with --json and --names beside its options. Errors: the parser's rejection,
// and those of checkCommand.
Result<AccountsCommand> parsePlan(int argc, char** argv) {
    AccountsCommand command;
    command.kind = AccountsCommand::Kind::kPlan;
    const std::array extras = {ExtraSwitch{"json", &command.json},
                               ExtraSwitch{"names", &command.names}};
    auto parsed = parseCommandLine(argc, argv, extras);
    if (!parsed) {
        return std::unexpected(usageError(parsed.error().message()));
    }
    scrubPasswords(*parsed);
    const Options& o = parsed->values;
    if (o.h || o.help) {
        command.kind = AccountsCommand::Kind::kHelp;
        return command;
    }
    command.selection = {.account = o.account, .in = o.in, .upstreamUuid = o.upstreamUuid};
    command.failover = o.failover;
    command.batchSize = o.batchSize;
    if (o.batchSize < 1 || o.batchSize > kMaxBatchSize) {
        return std::unexpected(
            usageError(fmt::format("--batch-size must be from 1 to 100, not {}", o.batchSize)));
    }
    TRY(checkCommand(command, o.failback));
    return command;
}

// plan's arguments copied, for a caller that has no argv of its own.
Result<AccountsCommand> parsePlanCopy(std::span<const std::string_view> args) {
    std::vector<std::string> copies(args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(copies.size());
    for (std::string& copy : copies) {
        argv.push_back(copy.data());
    }
    return parsePlan(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

Result<AccountsCommand> parseAccountsCommandLine(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "plan") {
        return parsePlan(argc - 1, argv + 1);
    }
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return parseAccountsCommandLine(args);
}

Result<AccountsCommand> parseAccountsCommandLine(std::span<const std::string_view> args) {
    AccountsCommand command;
    if (args.empty()) {
        return std::unexpected(usageError("no command given"));
    }
    std::size_t i = 0;
    if (args[0] == "-h" || args[0] == "--help") {
        return command;
    }
    if (args[0] == "history") {
        return parseHistoryCommandLine(args);
    }
    if (args[0] == kVersionOption) {
        command.kind = AccountsCommand::Kind::kVersion;
        return command;
    }
    if (args[0] == "plan") {
        return parsePlanCopy(args);
    }
    if (args[0] == "upstreams") {
        command.kind = AccountsCommand::Kind::kUpstreams;
    } else if (args[0] == "status") {
        command.kind = AccountsCommand::Kind::kStatus;
    } else {
        return std::unexpected(usageError(fmt::format("unknown command \"{}\"", args[0])));
    }
    bool failback = false;
    for (i = 1; i < args.size(); ++i) {
        const OptionArgument option = splitOptionArgument(args[i]);
        const std::string_view name = option.name;
        if (isHelpOption(name)) {
            command.kind = AccountsCommand::Kind::kHelp;
            return command;
        }
        bool* const flag = name == "--failover"   ? &command.failover
                           : name == "--failback" ? &failback
                           : name == "--json"     ? &command.json
                           : name == "--names"    ? &command.names
                                                  : nullptr;
        if (flag != nullptr) {
            if (option.attached) {
                return std::unexpected(usageError(fmt::format("{} takes no value", name)));
            }
            *flag = true;
            continue;
        }
        std::string* const text = name == "--account"         ? &command.selection.account
                                  : name == "--in"            ? &command.selection.in
                                  : name == "--upstream-uuid" ? &command.selection.upstreamUuid
                                                              : nullptr;
        const bool takesValue =
            text != nullptr || name == "--batch-size" || name == "--wait" || name == "--until";
        if (!takesValue) {
            return std::unexpected(usageError(fmt::format("unknown option \"{}\"", name)));
        }
        TRY_ASSIGN(const std::string_view value, optionValue(option, args, i));
        if (text != nullptr) {
            *text = std::string(value);
        } else if (name == "--wait" && command.kind == AccountsCommand::Kind::kStatus) {
            TRY_ASSIGN(command.waitSeconds, parseSeconds(value));
        } else if (name == "--until" && command.kind == AccountsCommand::Kind::kStatus) {
            TRY_ASSIGN(command.untilFailover, parseUntil(value));
        } else {
            return std::unexpected(
                usageError(fmt::format("{} does not belong to {}", name, args[0])));
        }
    }
    TRY(checkCommand(command, failback));
    return command;
}

std::string_view accountsUsageText() {
    return kUsage;
}

namespace {

OptionArgument splitOptionArgument(std::string_view argument) {
    const auto eq = argument.find('=');
    if (!argument.starts_with("--") || eq == std::string_view::npos) {
        return {.name = argument, .attached = std::nullopt};
    }
    return {.name = argument.substr(0, eq), .attached = argument.substr(eq + 1)};
}

bool isHelpOption(std::string_view name) {
    return name == "-h" || name == "--help";
}

Result<std::string_view> optionValue(const OptionArgument& option,
                                     std::span<const std::string_view> args, std::size_t& i) {
    if (option.attached) {
        return *option.attached;
    }
    if (i + 1 >= args.size()) {
        return std::unexpected(usageError(fmt::format("{} needs a value", option.name)));
    }
    return args[++i];
}

}  // namespace

namespace {

Result<AccountsCommand> parseHistoryCommandLine(std::span<const std::string_view> args) {
    AccountsCommand command;
    command.kind = AccountsCommand::Kind::kHistory;
    std::size_t i = 1;
    if (i < args.size() && (args[i] == "show" || args[i] == "remaining")) {
        command.kind = args[i] == "show" ? AccountsCommand::Kind::kHistoryShow
                                         : AccountsCommand::Kind::kHistoryRemaining;
        if (i + 1 >= args.size() || args[i + 1].starts_with('-')) {
            return std::unexpected(usageError(fmt::format("history {} needs a RUN", args[i])));
        }
        command.run = std::string(args[i + 1]);
        i += 2;
    }
    for (; i < args.size(); ++i) {
        const OptionArgument option = splitOptionArgument(args[i]);
        if (isHelpOption(option.name)) {
            command.kind = AccountsCommand::Kind::kHelp;
            return command;
        }
        if (option.name == "--json" && !option.attached &&
            command.kind != AccountsCommand::Kind::kHistoryRemaining) {
            command.json = true;
        } else if (option.name == "--limit" && command.kind == AccountsCommand::Kind::kHistory) {
            TRY_ASSIGN(const std::string_view value, optionValue(option, args, i));
            TRY_ASSIGN(command.limit, parseLimit(value));
        } else {
            return std::unexpected(
                usageError(fmt::format("unknown option \"{}\" for history", args[i])));
        }
    }
    return command;
}

}  // namespace

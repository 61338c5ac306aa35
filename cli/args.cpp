/*
 * Turns argv into one Options value, either as a plain parse that returns its errors or as the
 * start-up path that ends the process on a bad command line. Each argument goes through
 * readOption, which finds the option in a table and locates its value, and applyOption, which
 * converts and stores it. Options and password positions gather in a ParsedCommandLine, and
 * parseArgs alone moves the options into the process-wide g_options. Passwords in argv are
 * overwritten only after their text has been copied, and before validation, which may not return.
 */
#include "cli/args.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "common/format.h"
#include "diag/diag.h"
#include "text/intparse.h"
#include "text/url.h"

namespace {

// Starts with the defaults from Options. parseCommandLine leaves it untouched, so a caller can
// parse a command line without changing the process-wide values.
Options g_options;

using Target = std::variant<bool Options::*, std::string Options::*, std::int64_t Options::*>;

// One accepted spelling of an option. Two spellings with the same target are aliases: they write
// the same member, so the later one on the command line wins.
struct OptionDecl {
    std::string_view name;
    // The member's type also selects the syntax: a bool is a switch that needs no value, a string
    // is stored as given, and an integer is parsed.
    Target target;
    std::string_view help;
};

// Declaration order; the parser's listing sorts by name.
const std::array<OptionDecl, 15> kOptions{{
    {"V", &Options::trace, "log tracing messages and HTTP requests and responses"},
    {"account", &Options::account, "Account name"},
    {"s", &Options::storageManager, "Storage Manager URI"},
    {"storage-manager", &Options::storageManager, "Storage Manager URI"},
    {"u", &Options::user, "Storage Manager username"},
    {"user", &Options::user, "Storage Manager username"},
    {"p", &Options::password, "Storage Manager password"},
    {"password", &Options::password, "Storage Manager password"},
    {"in", &Options::in, "File containing account names (one per line)"},
    {"upstream-uuid", &Options::upstreamUuid, "Upstream UUID to process all accounts"},
    {"batch-size", &Options::batchSize, "Number of accounts to process in batch"},
    {"failover", &Options::failover, "Perform failover operation"},
    {"failback", &Options::failback, "Perform failback operation"},
    {"h", &Options::h, "Show help"},
    {"help", &Options::help, "Show help"},
}};

// Only the parser's listing uses this. The value in force comes from the initializer of batchSize
// in Options, so the two have to change together, along with the number in the usage text.
constexpr std::int64_t kDefaultBatchSize = 100;

// Written by hand, separately from kOptions, so a change to the table does not show up here by
// itself.
constexpr std::string_view kUsageText =
    "ULVO account failover and failback management tool.\n"
    "\n"
    "SYNOPSIS:\n"
    "  norvane-ulvo-failover [OPTIONS]\n"
    "\n"
    "DESCRIPTION:\n"
    "  Performs account failover and failback operations on RP via Storage Manager.\n"
    "  Tool sends commands to Storage Manager via REST API. Supports batch mode.\n"
    "\n"
    "REQUIRED OPTIONS:\n"
    "  -s, --storage-manager URI   Storage Manager URI\n"
    "  -u, --user USER             Storage Manager username\n"
    "  -p, --password PASS         Storage Manager password\n"
    "  --failover                  Perform failover operation\n"
    "  --failback                  Perform failback operation\n"
    "\n"
    "ACCOUNT SELECTION OPTIONS:\n"
    "  --account NAME          Single account name\n"
    "  --in FILE               File containing account names (one per line)\n"
    "  --upstream-uuid UUID    Process all accounts for specified upstream UUID\n"
    "\n"
    "OPTIONAL:\n"
    "  --batch-size N          Number of accounts to process in batch (default: 100)\n"
    "  -h, --help              Show this help message\n";

// Exact, case-sensitive match: no abbreviations. The pointer refers to the constant table and
// stays valid for the whole run.
const OptionDecl* findOption(std::string_view name) {
    for (const auto& decl : kOptions) {
        if (decl.name == name) {
            return &decl;
        }
    }
    return nullptr;
}

bool isBoolOption(const OptionDecl& decl) {
    return std::holds_alternative<bool Options::*>(decl.target);
}

// Accepts just these spellings. Others, such as "yes", "tRUE" or an empty text, give nullopt,
// which switchSetting turns into an error.
std::optional<bool> parseBool(std::string_view text) {
    static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> kFalse{"0",     "f",     "F",
                                                            "FALSE", "false", "False"};
    if (std::ranges::find(kTrue, text) != kTrue.end()) {
        return true;
    }
    if (std::ranges::find(kFalse, text) != kFalse.end()) {
        return false;
    }
    return std::nullopt;
}

// Stores value into the option. Error, for an integer option: invalid value
// "V" for flag -NAME: parse error (or: value out of range).
Result<void> setValue(const OptionDecl& decl, std::string_view value, Options& values) {
    if (auto member = std::get_if<std::string Options::*>(&decl.target)) {
        values.*(*member) = std::string(value);
        return {};
    }
    const auto parsed = parseIntLiteral(value);
    if (!parsed) {
        const char* reason =
            parsed.error() == IntParseError::kOutOfRange ? "value out of range" : "parse error";
        return std::unexpected(
            errorf("invalid value {} for flag -{}: {}", quote(value), decl.name, reason));
    }
    // Switches must not reach this point: std::get throws if the target is a bool member.
    // applyOption handles them before calling setValue.
    values.*std::get<std::int64_t Options::*>(decl.target) = *parsed;
    return {};
}

// One option as it stands in argv: the option (null where the options end),
// its value and where that value sits in argv (when one was given), and how
// many arguments it takes up.
struct OptionArg {
    // At most one of decl and extra is set. When both are null, the options have ended and
    // parseCommandLine stops.
    const OptionDecl* decl = nullptr;
    const ExtraSwitch* extra = nullptr;
    std::optional<std::string_view> value;
    char* valueStart = nullptr;
    // 0 or 1 where the options end, 1 for a switch or a "=value" form, 2 when the value is the
    // next argument.
    int consumed = 0;
};

// The end of the options: before argv[i] (a lone "-" or no option), or after it ("--").
OptionArg endOfOptions(int consumed) {
    OptionArg end;
    end.consumed = consumed;
    return end;
}

// Reads the option at argv[i] and, for an option that takes a value and was
// not given one with "=", the value in the argument after it. Errors: "bad
// flag syntax: ARG", "flag provided but not defined: -NAME", "flag needs an
// argument: -NAME".
Result<OptionArg> readOption(int argc, char** argv, int i,
                             std::span<const ExtraSwitch> extraSwitches) {
    char* arg = argv[i];
    const std::string_view text(arg);
    if (text.size() < 2 || text[0] != '-') {
        return endOfOptions(0);
    }
    std::size_t dashes = 1;
    if (text[1] == '-') {
        dashes = 2;
        if (text.size() == 2) {
            return endOfOptions(1);
        }
    }
    std::string_view name = text.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        return std::unexpected(errorf("bad flag syntax: {}", text));
    }
    OptionArg option;
    option.consumed = 1;
    // Splits at the first "=", so later ones belong to the value. For "--user=bob", dashes is 2
    // and eq is 4, so the value starts at arg + 7. In "-p=" the value is present but empty, which
    // differs from no value.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
        option.value = name.substr(eq + 1);
        option.valueStart = arg + dashes + eq + 1;
        name = name.substr(0, eq);
    }
    option.decl = findOption(name);
    if (option.decl == nullptr) {
        // Extra switches are looked up second, so a table option of the same name takes
        // precedence.
        const auto extra = std::ranges::find(extraSwitches, name, &ExtraSwitch::name);
        if (extra == extraSwitches.end()) {
            return std::unexpected(errorf("flag provided but not defined: -{}", name));
        }
        option.extra = &*extra;
        return option;
    }
    // A switch never takes the next argument: in "-failover false", the word "false" is not an
    // option and ends the parsing. Extra switches have already returned above, with the same
    // effect.
    if (!option.value && !isBoolOption(*option.decl)) {
        if (i + 1 >= argc) {
            return std::unexpected(errorf("flag needs an argument: -{}", name));
        }
        // The next argument is taken as it stands, even if it begins with a dash: "-p --user" sets
        // the password to "--user".
        option.valueStart = argv[i + 1];
        option.value = std::string_view(argv[i + 1]);
        option.consumed = 2;
    }
    return option;
}

// A switch's setting: on, unless "=value" says otherwise. Error: invalid
// boolean value "V" for -NAME: parse error.
Result<bool> switchSetting(const OptionArg& option, std::string_view name) {
    if (!option.value) {
        return true;
    }
    const auto parsed = parseBool(*option.value);
    if (!parsed) {
        return std::unexpected(
            errorf("invalid boolean value {} for -{}: parse error", quote(*option.value), name));
    }
    return *parsed;
}

// Stores the option's value and notes where a password sits in argv. Errors:
// those of switchSetting and setValue.
Result<void> applyOption(const OptionArg& option, ParsedCommandLine& state) {
    if (option.extra != nullptr) {
        // Written straight to the caller's bool, not to state, so it stays set even if a later
        // argument is rejected.
        TRY_ASSIGN(*option.extra->value, switchSetting(option, option.extra->name));
        return {};
    }
    const OptionDecl& decl = *option.decl;
    if (isBoolOption(decl)) {
        TRY_ASSIGN(state.values.*std::get<bool Options::*>(decl.target),
                   switchSetting(option, decl.name));
        return {};
    }
    // Present for every option that is not a switch, because readOption has already failed when
    // none was given.
    const std::string_view value = *option.value;
    // Comparing targets instead of names covers both spellings at once. Each occurrence is
    // recorded, including those a later one overrides, since all of them remain in argv.
    if (decl.target == Target(&Options::password)) {
        state.passwordValues.emplace_back(option.valueStart, value.size());
    } else if (decl.target == Target(&Options::storageManager)) {
        if (const auto password = userInfoPasswordSpan(value); password && password->size > 0) {
            state.uriPasswords.emplace_back(option.valueStart + password->offset, password->size);
        }
    }
    return setValue(decl, value, state.values);
}

std::string listingEntry(const OptionDecl& decl) {
    std::string entry = fmt::format("  -{}", decl.name);
    if (std::holds_alternative<std::string Options::*>(decl.target)) {
        entry += " string";
    } else if (std::holds_alternative<std::int64_t Options::*>(decl.target)) {
        entry += " int";
    }
    // Names that fit in four characters keep the help text on the same line: "  -V" does, while "
    // -s string" has 11 and moves the help to the next line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += decl.help;
    if (std::holds_alternative<std::int64_t Options::*>(decl.target)) {
        entry += fmt::format(" (default {})", kDefaultBatchSize);
    }
    return entry + "\n";
}

std::string parserListing() {
    std::vector<const OptionDecl*> sorted;
    sorted.reserve(kOptions.size());
    for (const auto& decl : kOptions) {
        sorted.push_back(&decl);
    }
    // Sorts by byte value, so the upper-case "V" comes before the lower-case names. Only pointers
    // move; the table keeps its order.
    std::ranges::sort(sorted, {}, &OptionDecl::name);
    std::string listing;
    for (const OptionDecl* decl : sorted) {
        listing += listingEntry(*decl);
    }
    return listing;
}

// The message and the listing go to standard error, unlike the usage text, which goes to standard
// output.
[[noreturn]] void rejectCommandLine(std::string_view message, const char* argv0) {
    writeStderr(fmt::format("{}\nUsage of {}:\n{}", message, argv0 ? argv0 : "", parserListing()));
    exitProcess(kExitParserRejected);
}

[[noreturn]] void failValidation(std::string_view message) {
    writeStderr(message);
    usage(kExitUsage);
}

// Returns only if every check passes. Each failure ends the process, so just the first one is
// reported.
void validate(const Options& o) {
    // Comes first so that help works without the required options. The parser has already run, so
    // a rejected argument takes precedence over -h.
    if (o.h || o.help) {
        usage(kExitOk);
    }
    if (o.storageManager.empty()) {
        failValidation("Error: --storage-manager is required\n\n");
    }
    if (o.user.empty()) {
        failValidation("Error: --user is required\n\n");
    }
    if (o.password.empty()) {
        failValidation("Error: --password is required\n\n");
    }
    if (!o.failover && !o.failback) {
        failValidation("Error: Either --failover or --failback must be specified\n\n");
    }
    if (o.failover && o.failback) {
        failValidation("Error: --failover and --failback cannot be used together\n\n");
    }
    // Each non-empty selection counts as 1, so the sum is 0 to 3. Naming none is refused just like
    // naming several, and an empty value counts as not given.
    const int selections = !o.account.empty() + !o.in.empty() + !o.upstreamUuid.empty();
    if (selections != 1) {
        failValidation(
            "Error: Only one of --account, --in, or --upstream-uuid can be specified\n\n");
    }
    if (o.batchSize < 1 || o.batchSize > 100) {
        failValidation("Error: --batch-size must be a positive integer between 1 and 100\n\n");
    }
}

// Overwrites each password (a -p value, the password in a -s URI's user info)
// in the process's own argument area, so that the process listing and
// /proc/PID/cmdline no longer show it.
void scrubSecrets(const std::vector<std::span<char>>& secrets) {
    // Overwrites in place and keeps the length, so the terminating null and the neighbouring
    // arguments stay intact.
    for (const std::span<char> span : secrets) {
        std::memset(span.data(), 'x', span.size());
    }
}

}  // namespace

const Options& options() {
    return g_options;
}

Options& mutableOptionsForTesting() {
    return g_options;
}

Result<ParsedCommandLine> parseCommandLine(int argc, char** argv,
                                           std::span<const ExtraSwitch> extraSwitches) {
    ParsedCommandLine parsed;
    // There is no step in the loop header because an option takes up one or two arguments.
    // Starting at 1 skips the program name.
    for (int i = 1; i < argc;) {
        TRY_ASSIGN(const OptionArg option, readOption(argc, argv, i, extraSwitches));
        i += option.consumed;
        // This break also prevents an endless loop, as a non-option argument consumes 0 and i
        // would stay put. Arguments from here on are not looked at.
        if (option.decl == nullptr && option.extra == nullptr) {
            break;
        }
        TRY(applyOption(option, parsed));
    }
    return parsed;
}

void scrubPasswords(const ParsedCommandLine& parsed) {
    scrubSecrets(parsed.passwordValues);
    scrubSecrets(parsed.uriPasswords);
}

void parseArgs(int argc, char** argv) {
    auto parsed = parseCommandLine(argc, argv);
    if (!parsed) {
        rejectCommandLine(parsed.error().message(), argc > 0 ? argv[0] : nullptr);
    }
    // The values own copies of their text, so overwriting argv below does not alter the stored
    // password or URI.
    g_options = std::move(parsed->values);
    setTraceEnabled(g_options.trace);
    // Must stay ahead of validate, which can end the process for help or a failed check and would
    // then leave the passwords visible until exit.
    scrubSecrets(parsed->passwordValues);
    scrubSecrets(parsed->uriPasswords);
    validate(g_options);
}

void usage(int status) {
    writeStdout(kUsageText);
    exitProcess(status);
}

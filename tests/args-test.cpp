// The command line through the real binary: exact bytes on both streams and the
// exit status, for parser rejections, validation failures and help.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "diag/diag.h"
#include "tests/test-support/build-paths.h"
#include "tests/test-support/run-process.h"

namespace {

// The same string starts the process and appears in the expected "Usage of ..." heading, so both
// must keep using this one path.
const std::string kTool = build_paths::program("norvane-ulvo-failover").string();

// Expected on stdout both for help with status 0 and for validation failures with status 10; in
// the second case stderr holds nothing but the error. It does not mention -V, which kListing does.
const std::string kUsage =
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

// Expected on stderr after a parser rejection, with stdout empty. Entries are in byte order, so -V
// comes before the lowercase names. One-letter switches without a value have their text on the
// same line after a tab; the other entries put it on a new line after four spaces and a tab.
const std::string kListing =
    "  -V\tlog tracing messages and HTTP requests and responses\n"
    "  -account string\n"
    "    \tAccount name\n"
    "  -batch-size int\n"
    "    \tNumber of accounts to process in batch (default 100)\n"
    "  -failback\n"
    "    \tPerform failback operation\n"
    "  -failover\n"
    "    \tPerform failover operation\n"
    "  -h\tShow help\n"
    "  -help\n"
    "    \tShow help\n"
    "  -in string\n"
    "    \tFile containing account names (one per line)\n"
    "  -p string\n"
    "    \tStorage Manager password\n"
    "  -password string\n"
    "    \tStorage Manager password\n"
    "  -s string\n"
    "    \tStorage Manager URI\n"
    "  -storage-manager string\n"
    "    \tStorage Manager URI\n"
    "  -u string\n"
    "    \tStorage Manager username\n"
    "  -upstream-uuid string\n"
    "    \tUpstream UUID to process all accounts\n"
    "  -user string\n"
    "    \tStorage Manager username\n";

// Unlike the validation errors, these messages carry no "Error: " prefix and no blank line after
// them; the usage heading follows directly.
std::string rejection(const std::string& message) {
    return message + "\nUsage of " + kTool + ":\n" + kListing;
}

// A command line that passes every check but the one under test.
std::vector<std::string> valid(std::vector<std::string> extra = {}) {
    // Nine words without the program name: one URI, user and password, one direction and one
    // account. Removing any of these pairs or switches would make a later case fail on a different
    // check.
    std::vector<std::string> args = {"-s", "https://sm", "-u",        "admin", "-p",
                                     "pw", "--failover", "--account", "acc1"};
    // Extras go last because a later occurrence replaces an earlier one. An added
    // "--failover=false" therefore cancels the switch above, while "--failback" adds the second
    // direction.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// One run of the binary. The status tells the outcomes apart: 0 for help, 2 for a line the parser
// rejects, 10 for a line that parses but fails validation.
struct CommandLineCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// CommandLineCase. Failure reports then show the case name instead of a dump of the struct.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

// The three checks are EXPECT, not ASSERT, so one run shows a wrong status together with whatever
// the program wrote on either stream.
TEST_P(CommandLineTest, WritesExactlyTheExpectedBytesAndStatus) {
    const CommandLineCase& c = GetParam();
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runProcess(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// The URI is the first thing validated, so this is the error whenever no URI was read, even if
// both directions were given. It ends in an empty line, as the other validation errors do.
const std::string kNeedSm = "Error: --storage-manager is required\n\n";
// Selecting nothing and selecting twice give this same text.
const std::string kOnlyOne =
    "Error: Only one of --account, --in, or --upstream-uuid can be specified\n\n";
// Meant for values that parse as integers but lie outside the range, such as 0, 101 and -5. A
// value like "abc" never gets this far and ends with status 2.
const std::string kBatchRange =
    "Error: --batch-size must be a positive integer between 1 and 100\n\n";

// The cases pin the order of checks: syntax of the options, help, URI, user, password, direction,
// then batch range. "-h --bogus" is rejected because help waits until parsing is done. In
// "--password --user" the second word becomes the password, so the user is missing. "08" fails
// because a leading 0 means octal, and 9223372036854775808 is one above the largest signed 64-bit
// integer. A bare word, "-" or "--" ends the options. Case names become test names, so they must
// be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"NoArguments", {}, 10, kUsage, kNeedSm},
        CommandLineCase{"HelpShort", {"-h"}, 0, kUsage, ""},
        CommandLineCase{"HelpLongDoubleDash", {"--help"}, 0, kUsage, ""},
        CommandLineCase{"HelpWinsOverConflicts", {"--failover", "--failback", "-h"}, 0, kUsage, ""},
        CommandLineCase{"HelpFalseIsNoHelp", {"--help=false"}, 10, kUsage, kNeedSm},
        CommandLineCase{"UndefinedBeatsHelp",
                        {"-h", "--bogus"},
                        2,
                        "",
                        rejection("flag provided but not defined: -bogus")},
        CommandLineCase{"UndefinedWithValueShowsName",
                        {"--bogus=1"},
                        2,
                        "",
                        rejection("flag provided but not defined: -bogus")},
        CommandLineCase{"TripleDash", {"---s"}, 2, "", rejection("bad flag syntax: ---s")},
        CommandLineCase{"DashEquals", {"-=x"}, 2, "", rejection("bad flag syntax: -=x")},
        CommandLineCase{
            "MissingArgument", {"-s", "x", "-p"}, 2, "", rejection("flag needs an argument: -p")},
        CommandLineCase{"BadBoolean",
                        {"--failover=yes"},
                        2,
                        "",
                        rejection("invalid boolean value \"yes\" for -failover: parse error")},
        CommandLineCase{"EmptyBoolean",
                        {"-V="},
                        2,
                        "",
                        rejection("invalid boolean value \"\" for -V: parse error")},
        CommandLineCase{"BatchSizeNotANumber",
                        {"--batch-size", "abc"},
                        2,
                        "",
                        rejection("invalid value \"abc\" for flag -batch-size: parse error")},
        CommandLineCase{"BatchSizeBadOctal",
                        {"--batch-size=08"},
                        2,
                        "",
                        rejection("invalid value \"08\" for flag -batch-size: parse error")},
        CommandLineCase{"BatchSizeTrailingUnderscore",
                        {"--batch-size=10_"},
                        2,
                        "",
                        rejection("invalid value \"10_\" for flag -batch-size: parse error")},
        CommandLineCase{"BatchSizeOverflow",
                        {"--batch-size", "9223372036854775808"},
                        2,
                        "",
                        rejection("invalid value \"9223372036854775808\" for flag -batch-size: "
                                  "value out of range")},
        CommandLineCase{
            "BatchSizeQuotedEscapes",
            {"--batch-size", "a\tb\"c"},
            2,
            "",
            rejection("invalid value \"a\\tb\\\"c\" for flag -batch-size: parse error")},
        CommandLineCase{"WordBeforeOptionsStopsParsing",
                        {"list.txt", "-s", "https://sm", "-u", "u", "-p", "p"},
                        10,
                        kUsage,
                        kNeedSm},
        CommandLineCase{"LoneDashStopsParsing", {"-", "-s", "https://sm"}, 10, kUsage, kNeedSm},
        CommandLineCase{"DoubleDashEndsOptions", {"--", "--bogus"}, 10, kUsage, kNeedSm},
        CommandLineCase{"PasswordSwallowsNextOption",
                        {"-s", "x", "--password", "--user"},
                        10,
                        kUsage,
                        "Error: --user is required\n\n"},
        CommandLineCase{"PasswordRequired",
                        {"-s", "x", "-u", "u"},
                        10,
                        kUsage,
                        "Error: --password is required\n\n"},
        CommandLineCase{"EmptyPasswordIsMissing",
                        {"-s", "x", "-u", "u", "--password="},
                        10,
                        kUsage,
                        "Error: --password is required\n\n"},
        CommandLineCase{"DirectionRequired",
                        {"-s", "x", "-u", "u", "-p", "p"},
                        10,
                        kUsage,
                        "Error: Either --failover or --failback must be specified\n\n"},
        CommandLineCase{"BothDirections", valid({"--failback"}), 10, kUsage,
                        "Error: --failover and --failback cannot be used together\n\n"},
        CommandLineCase{
            "BothDirectionsButNoUri", {"--failover", "--failback"}, 10, kUsage, kNeedSm},
        CommandLineCase{"BooleanNeverTakesNextArgument",
                        {"--failover", "true", "-s", "x", "-u", "u", "-p", "p"},
                        10,
                        kUsage,
                        kNeedSm},
        CommandLineCase{
            "NoSelection", {"-s", "x", "-u", "u", "-p", "p", "--failback"}, 10, kUsage, kOnlyOne},
        CommandLineCase{"TwoSelections", valid({"--in", "list.txt"}), 10, kUsage, kOnlyOne},
        CommandLineCase{"BatchSizeZero", valid({"--batch-size", "0"}), 10, kUsage, kBatchRange},
        CommandLineCase{"BatchSize101", valid({"--batch-size=101"}), 10, kUsage, kBatchRange},
        CommandLineCase{"BatchSizeNegative", valid({"--batch-size", "-5"}), 10, kUsage,
                        kBatchRange},
        CommandLineCase{"BatchSizeRangeCheckedLast",
                        {"-s", "x", "-u", "u", "-p", "p", "--batch-size", "0"},
                        10,
                        kUsage,
                        "Error: Either --failover or --failback must be specified\n\n"}),
    [](const auto& tc) { return tc.param.name; });

// Parses argv in this process; parseArgs returns only for a valid command line.
struct InProcessArgs {
    // Owns the text that argv points into. It must not change after construction, and a copy of
    // this object would have an argv that still points into the original.
    std::vector<std::string> storage;
    // The pointers are to writable characters because parsing overwrites passwords in place.
    std::vector<char*> argv;

    // Takes the words after the program name, so the first of them ends up at index 1.
    explicit InProcessArgs(std::vector<std::string> args) : storage(std::move(args)) {
        // This must come before the pointers are collected. Inserting at the front moves the
        // strings, and a short string may keep its characters inside the object, so earlier
        // pointers could dangle.
        storage.insert(storage.begin(), "norvane-ulvo-failover");
        for (auto& s : storage) {
            argv.push_back(s.data());
        }
        // Ends the array as main's argv does and is not part of the count: valid() without extras
        // gives a count of 10 and 11 pointers.
        argv.push_back(nullptr);
    }
    // Results are read through options() and traceEnabled(), which are shared by the process.
    // Tests running in one process therefore rely on each parse replacing what the previous one
    // set.
    void parse() { parseArgs(static_cast<int>(storage.size()), argv.data()); }
    // Reads the argument area as it stands now, so after parse() it shows the overwritten bytes.
    // The index must be below storage.size(), since the entry there is null.
    std::string arg(std::size_t i) const { return std::string(argv[i]); }
};

// Values have to stay within 1 to 100, because parse() also applies the range check and would not
// return for anything else.
struct BatchSizeCase {
    std::string literal;
    std::int64_t value;
};

class BatchSizeLiteralTest : public ::testing::TestWithParam<BatchSizeCase> {};

TEST_P(BatchSizeLiteralTest, ReadsIntegerLiteralForms) {
    InProcessArgs args(valid({"--batch-size", GetParam().literal}));
    args.parse();
    EXPECT_EQ(options().batchSize, GetParam().value);
}

// The prefix selects the base: 0x10 is 16, 010 and 0o17 are octal 8 and 15, and 0b101 is 5.
// Underscores may stand between digits or straight after a prefix, so 0x_1_0 is 16 as well.
INSTANTIATE_TEST_SUITE_P(Cases, BatchSizeLiteralTest,
                         ::testing::Values(BatchSizeCase{"1", 1}, BatchSizeCase{"100", 100},
                                           BatchSizeCase{"0x10", 16}, BatchSizeCase{"0X1f", 31},
                                           BatchSizeCase{"010", 8}, BatchSizeCase{"0o17", 15},
                                           BatchSizeCase{"0b101", 5}, BatchSizeCase{"1_0", 10},
                                           BatchSizeCase{"0x_1_0", 16}, BatchSizeCase{"+42", 42}));

TEST(ParseArgsTest, LastOccurrenceWinsAcrossShortAndLongNames) {
    InProcessArgs args(valid({"-s", "A", "--storage-manager", "B", "--user=bob", "-V",
                              "--failover=false", "--failback", "--account=", "--in", "list.txt"}));
    args.parse();
    EXPECT_EQ(options().storageManager, "B");
    EXPECT_EQ(options().user, "bob");
    EXPECT_TRUE(options().trace);
    // Tracing is visible in two places, the option and the diagnostics state, and a parse has to
    // bring both in line.
    EXPECT_TRUE(traceEnabled());
    EXPECT_FALSE(options().failover);
    EXPECT_TRUE(options().failback);
    // An empty value counts as not given, just as an empty password does in the cases above.
    EXPECT_EQ(options().account, "");
    EXPECT_EQ(options().in, "list.txt");
}

// Both passwords must be wiped, including the first one, which the second replaces. Counting the
// program name as 0, the values sit at index 6 and inside index 7.
TEST(ParseArgsTest, OverwritesEveryPasswordInTheArgumentArea) {
    InProcessArgs args({"-s", "https://sm", "-u", "admin", "-p", "first-secret",
                        "--password=second-secret", "--failover", "--account", "acc1"});
    args.parse();
    // The option must hold its own copy of the text; a view into argv would read as a row of x
    // here.
    EXPECT_EQ(options().password, "second-secret");
    EXPECT_EQ(args.arg(6), std::string(12, 'x'));
    // The overwrite keeps the length, 12 characters for the first and 13 for this one, and starts
    // after the equals sign, so the option name stays readable.
    EXPECT_EQ(args.arg(7), "--password=" + std::string(13, 'x'));
    // The option word before a password and unrelated values must come through unchanged.
    EXPECT_EQ(args.arg(5), "-p");
    EXPECT_EQ(args.arg(2), "https://sm");
}

TEST(ParseArgsTest, TracingIsOffUnlessAsked) {
    InProcessArgs args(valid());
    args.parse();
    // Also shows that nothing is left over from an earlier test in the same process that turned
    // tracing on.
    EXPECT_FALSE(options().trace);
    EXPECT_FALSE(traceEnabled());
    EXPECT_EQ(options().batchSize, 100);
}

// Switches of another program, read by the same parser in the same syntax.
struct ExtraSwitchCase {
    std::string name;
    std::vector<std::string> args;
    // A value is what the switch must hold after a successful parse, where false covers both never
    // set and switched off.
    std::optional<bool> json;  // nothing: rejected with message
    std::string message;
};

class ExtraSwitchTest : public ::testing::TestWithParam<ExtraSwitchCase> {};

TEST_P(ExtraSwitchTest, ReadsThemLikeTheToolsOwnSwitches) {
    std::vector<std::string> words = {"program"};
    words.insert(words.end(), GetParam().args.begin(), GetParam().args.end());
    // The pointers refer to the strings in words, which must not grow from here on. No null entry
    // is added; the parser is given the count.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // Starts as false and is written through the pointer in extras, so it must outlive the parse.
    bool json = false;
    const std::array extras = {ExtraSwitch{"json", &json}};
    // Unlike parseArgs, this hands a rejection back as a value, and it does not validate:
    // "--failover --json" succeeds without a URI or user.
    const auto parsed = parseCommandLine(static_cast<int>(argv.size()), argv.data(), extras);
    // Asks whether an expectation is present, not whether it is true; an expected false still
    // takes the success branch.
    if (GetParam().json) {
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(json, *GetParam().json);
    } else {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message(), GetParam().message);
    }
}

// After "-p", the word "--json" is the password and the switch stays false. In "--json false
// --bogus" the switch is set, then the bare word "false" ends the options, so "--bogus" is never
// looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtraSwitchTest,
    ::testing::Values(ExtraSwitchCase{"TwoDashes", {"--failover", "--json"}, true, ""},
                      ExtraSwitchCase{"OneDashSwitchedOff", {"-json", "-json=false"}, false, ""},
                      ExtraSwitchCase{"TheValueOfAnOption", {"-p", "--json"}, false, ""},
                      ExtraSwitchCase{"AfterTheOptionsEnd", {"list.txt", "--json"}, false, ""},
                      ExtraSwitchCase{"BadValue",
                                      {"--json=maybe"},
                                      std::nullopt,
                                      "invalid boolean value \"maybe\" for -json: parse error"},
                      ExtraSwitchCase{
                          "NotTakingTheNextArgument", {"--json", "false", "--bogus"}, true, ""},
                      ExtraSwitchCase{"OthersStillUnknown",
                                      {"--names"},
                                      std::nullopt,
                                      "flag provided but not defined: -names"}),
    [](const auto& tested) { return tested.param.name; });

// With the third argument left out, the same word that is accepted above is rejected as undefined,
// so extra switches hold just for the call that passes them.
TEST(ParseCommandLineTest, WithoutExtraSwitchesTheyAreUnknown) {
    std::string program = "program";
    std::string json = "--json";
    std::array<char*, 2> argv = {program.data(), json.data()};
    const auto parsed = parseCommandLine(2, argv.data());
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), "flag provided but not defined: -json");
}

}  // namespace

/*
 * Checks how accounts are picked for a failover or failback run: which state files make an account
 * valid, which names are refused, and which accounts a scan or a list file yields. Most tests
 * build a gateway root in a temporary directory, write .info files under var/files, call the
 * reader under test and compare error texts or names exactly. Waiting for a locked state file goes
 * through a RetryPolicy whose sleep function is replaced, so the waits are recorded or reported as
 * failures instead of being slept. The last part runs the run's check and the companion's reader
 * on the same trees and requires the same words from both.
 */
#include "gateway/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "gateway/gateway.h"
#include "tests/test-support/temp-tree.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Accounts = std::vector<std::string>;

namespace {

// The hex letters are lower case so that other() can turn them into a UUID that differs from this
// one in case alone.
constexpr std::string_view kUpstream = "5f0c3a52-8e1b-4d7a-9c2e-0b1d2e3f4a5b";
// The direction decides which state is wanted: a failover run takes accounts that are not in
// failover, a failback run takes those that are.
constexpr bool kFailover = true;
constexpr bool kFailback = false;

// A state file: rp.home-dc-uid and failover, each left out when none.
std::string stateText(std::optional<std::string_view> home,
                      std::optional<std::string_view> failover) {
    // The text starts with a comment line, so a state file with neither key is still not empty and
    // has to parse as one without settings.
    std::string text = "# account state\n";
    if (home) {
        text += "rp.home-dc-uid = " + std::string(*home) + "\n";
    }
    if (failover) {
        text += "failover = " + std::string(*failover) + "\n";
    }
    return text;
}

// A gateway root in a temporary directory with R/var/files for the accounts.
class AccountsTest : public testing::Test {
  protected:
    // Members are built in the order they are declared and destroyed in reverse. tmp has to stay
    // first, because root, files and settings derive from it, and the directory has to outlive
    // them.
    TempDir tmp;
    const std::string root = tmp / "gw";
    const fs::path files = fs::path(root) / "var/files";
    // The calls under test take no root argument. They find this tree through the settings object,
    // which therefore has to live as long as the test.
    GatewaySettings settings = GatewaySettings::withRoot(root);

    // Any wait is a fault unless the test expects one.
    RetryPolicy noWaits{[](milliseconds d) { ADD_FAILURE() << "unexpected wait " << d.count(); }};

    // Nothing else creates var/files or the account directory, so this relies on writeFile making
    // the missing parents. Calling it again for a name replaces that account's state.
    void addAccount(const std::string& name, std::string_view state) {
        writeFile(files / name / ".info", state);
    }
    std::string statePath(const std::string& name) const {
        return (files / name / ".info").string();
    }

    // Writes the list file and reads it for a failover run.
    Result<Accounts> readList(std::string_view text, std::vector<std::string>* skipped = nullptr) {
        // The list lies beside the gateway root, not inside it, so it cannot turn up as an
        // account. The long-line test expects this exact path in its error message.
        const std::string list = tmp / "accounts.txt";
        writeFile(list, text);
        return readAccountsFromFile(
            list, kFailover,
            [&](std::string_view name, const Skip&) {
                // Skips are dropped when the caller passes no vector. The vector is filled during
                // the call, so it holds the names in the order in which they were refused.
                if (skipped) {
                    skipped->emplace_back(name);
                }
            },
            noWaits);
    }
};

// Maps success to the empty string, so one EXPECT_EQ covers both outcomes: comparing with ""
// asserts that the account is valid, and a failure prints the real message.
std::string errorText(const Result<void>& r) {
    return r ? "" : r.error().message();
}

// ---- validateAccount -------------------------------------------------------

struct ValidateCase {
    std::string name;
    // None and an empty text are different cases: none writes no file at all, while an empty text
    // would write an empty one.
    std::optional<std::string> state;  // none: no .info in the account directory
    bool failover;
    std::string_view upstream;
    std::string error;  // empty: valid
};

// googletest looks this up by the type of its argument, so it has to stay in the same namespace as
// the struct. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const ValidateCase& c, std::ostream* os) {
    *os << c.name;
}

class ValidateAccountTest : public AccountsTest,
                            public testing::WithParamInterface<ValidateCase> {};

TEST_P(ValidateAccountTest, DecidesByTheStateFile) {
    const ValidateCase& c = GetParam();
    // The directory is made even when the case has no state, so "NoStateFile" means a directory
    // without .info. A missing directory is tested separately with "ghost".
    fs::create_directories(files / "acct");
    if (c.state) {
        addAccount("acct", *c.state);
    }
    EXPECT_EQ(errorText(validateAccount("acct", c.failover, c.upstream, noWaits)), c.error);
}

// Gives the same UUID in upper case, for example 5f0c3a52 becomes 5F0C3A52, while digits and
// dashes stay. Tests use it to show that upstreams are compared byte by byte and not as UUID
// values.
std::string other(std::string_view uuid) {
    std::string upper(uuid);
    for (char& ch : upper) {
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values other than EOF, and plain char may be signed.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return upper;
}

// Only the value 1 counts as being in failover. The quoted "1" is the same value once parsed,
// while 0, 01, true, yes and an empty value all count as not in failover. So "yes" passes a
// failover run, and "true" is refused by a failback run. A missing home upstream compares as an
// empty string, which is why that message ends after the colon and blank.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ValidateAccountTest,
    testing::Values(
        ValidateCase{"NoStateFile", std::nullopt, kFailover, "",
                     "account directory or .info file does not exist"},
        ValidateCase{"NoStateFileWithUpstream", std::nullopt, kFailback, kUpstream,
                     "account directory or .info file does not exist"},
        ValidateCase{"Malformed", "failover\n", kFailover, "",
                     "failed to parse .info file: invalid config file: invalid argument"},
        ValidateCase{"FailoverMissingFailoverRun", stateText(kUpstream, {}), kFailover, "", ""},
        ValidateCase{"FailoverMissingFailbackRun", stateText(kUpstream, {}), kFailback, "",
                     "account is not in failover state"},
        ValidateCase{"FailoverOneFailoverRun", stateText(kUpstream, "1"), kFailover, "",
                     "account is already in failover state"},
        ValidateCase{"FailoverOneFailbackRun", stateText(kUpstream, "1"), kFailback, "", ""},
        ValidateCase{"FailoverQuotedOne", stateText(kUpstream, "\"1\""), kFailback, "", ""},
        ValidateCase{"FailoverZero", stateText(kUpstream, "0"), kFailback, "",
                     "account is not in failover state"},
        ValidateCase{"FailoverTrue", stateText(kUpstream, "true"), kFailback, "",
                     "account is not in failover state"},
        ValidateCase{"FailoverZeroOne", stateText(kUpstream, "01"), kFailback, "",
                     "account is not in failover state"},
        ValidateCase{"FailoverYes", stateText(kUpstream, "yes"), kFailover, "", ""},
        ValidateCase{"FailoverEmpty", stateText(kUpstream, "\"\""), kFailover, "", ""},
        ValidateCase{"SameUpstream", stateText(kUpstream, {}), kFailover, kUpstream, ""},
        ValidateCase{"UpstreamDiffersInCase", stateText(other(kUpstream), {}), kFailover, kUpstream,
                     "account belongs to different upstream: " + other(kUpstream)},
        ValidateCase{"UpstreamMissing", stateText({}, {}), kFailover, kUpstream,
                     "account belongs to different upstream: "},
        // The upstream is checked before the failover state.
        ValidateCase{"UpstreamBeforeState", stateText("other", "1"), kFailover, kUpstream,
                     "account belongs to different upstream: other"},
        // Without an expected upstream none is compared.
        ValidateCase{"NoUpstreamCheck", stateText("other", {}), kFailover, "", ""}),
    [](const auto& p) { return p.param.name; });

TEST_F(AccountsTest, MissingAccountDirectoryDoesNotExist) {
    EXPECT_EQ(errorText(validateAccount("ghost", kFailover, "", noWaits)),
              "account directory or .info file does not exist");
}

TEST_F(AccountsTest, StateFileThatExistsButCannotBeParsedIsAParseFailure) {
    // Makes a directory named .info. It exists, so the result has to be a parse failure and not
    // the "does not exist" text.
    fs::create_directories(statePath("dir-info"));
    const auto valid = validateAccount("dir-info", kFailover, "", noWaits);
    EXPECT_EQ(errorText(valid), "failed to parse .info file: invalid config file: is a directory");
    // The errno has to survive the two prefixes put before the message, since callers can test for
    // it with is().
    EXPECT_TRUE(valid.error().is(EISDIR));

    // Here the account itself is a regular file, so looking up .info below it fails with ENOTDIR.
    // That too is told apart from a missing state file.
    writeFile(files / "plain", "");
    EXPECT_EQ(errorText(validateAccount("plain", kFailover, "", noWaits)),
              "failed to parse .info file: invalid config file: not a directory");
}

TEST_F(AccountsTest, DanglingStateFileLinkDoesNotExist) {
    fs::create_directories(files / "acct");
    // The link itself exists but its target does not. Existence is judged by following the link,
    // so this counts as no state file.
    fs::create_symlink(tmp / "gone", statePath("acct"));
    EXPECT_EQ(errorText(validateAccount("acct", kFailover, "", noWaits)),
              "account directory or .info file does not exist");
}

TEST_F(AccountsTest, StateFileThroughLinks) {
    addAccount("real", stateText(kUpstream, {}));
    // An account directory may be a link to another one: the name "alias" is accepted, and the
    // state is read from "real".
    fs::create_directory_symlink(files / "real", files / "alias");
    EXPECT_EQ(errorText(validateAccount("alias", kFailover, kUpstream, noWaits)), "");
}

// Names that would reach outside the account-files directory are refused
// before anything is read: here even the gateway settings file is missing.
class InvalidNameTest : public testing::TestWithParam<std::string> {};

TEST_P(InvalidNameTest, IsRefusedWithoutReadingAnything) {
    // With the settings path pointing nowhere and the remembered root dropped, a lookup of the
    // root could not succeed. Getting "invalid account name" therefore shows that the name is
    // checked first.
    setUlvoConfigPathForTesting("/nonexistent/ulvo.config");
    resetUlvoRootDirForTesting();
    EXPECT_EQ(errorText(validateAccount(GetParam(), kFailover, "")), "invalid account name");
    // The path is shared by the whole process, so it has to be put back for later tests. The check
    // above is an EXPECT and not an ASSERT, so this line runs even when it fails.
    setUlvoConfigPathForTesting(std::string(kUlvoConfigPath));
}

// The explicit length 6 keeps the NUL and the x after it. Built from the bare literal, the string
// would end at the NUL and be the valid name "acct".
INSTANTIATE_TEST_SUITE_P(Names, InvalidNameTest,
                         testing::Values("", ".", "..", "../x", "x/..", "a/b", "/etc",
                                         std::string("acct\0x", 6), "acct/"));

TEST_F(AccountsTest, NameLeadingOutOfTheAccountFilesIsNotFollowed) {
    // A valid state file one level up: "../outside" would have found it.
    writeFile(fs::path(root) / "var/outside/.info", stateText(kUpstream, {}));
    addAccount("inside", stateText(kUpstream, {}));
    EXPECT_EQ(errorText(validateAccount("../outside", kFailover, "", noWaits)),
              "invalid account name");
    // Starts with an account that exists and still climbs out: from var/files/inside two steps up
    // is var, so the path would end at var/outside.
    EXPECT_EQ(errorText(validateAccount("inside/../../outside", kFailover, "", noWaits)),
              "invalid account name");
    // Shows that the tree is sound, so the two refusals above come from the names alone.
    EXPECT_EQ(errorText(validateAccount("inside", kFailover, "", noWaits)), "");
}

// ---- busy state files --------------------------------------------------------

TEST_F(AccountsTest, BusyStateFileIsReadAfterTheWaits) {
    addAccount("busy", stateText(kUpstream, "1"));
    LockHolder holder(statePath("busy"));
    // The sleep function doubles as the clock of the test: the lock is released inside the second
    // wait, so the attempt after it can read the file. No real time passes.
    std::vector<milliseconds> waits;
    const RetryPolicy policy{[&](milliseconds d) {
        waits.push_back(d);
        if (waits.size() == 2) {
            holder.release();
        }
    }};
    // The account is in failover, so a failback run accepts it once the file can be read. Exactly
    // two waits have to be recorded, 250 and 500 ms, and the schedule stops there.
    EXPECT_EQ(errorText(validateAccount("busy", kFailback, kUpstream, policy)), "");
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));
}

TEST_F(AccountsTest, StateFileThatStaysBusyFailsAfterFiveAttempts) {
    addAccount("busy", stateText(kUpstream, {}));
    LockHolder holder(statePath("busy"));
    SleepRecorder sleeper;
    // The lock is held to the end, so the default schedule is used up. Each wait is twice the one
    // before, from 250 to 4000 ms, which makes 7750 ms in all.
    const auto valid = validateAccount("busy", kFailover, "", RetryPolicy{sleeper.fn()});
    EXPECT_EQ(errorText(valid),
              "failed to parse .info file: invalid config file: device or resource busy");
    EXPECT_TRUE(valid.error().is(EBUSY));
    EXPECT_EQ(sleeper.waits,
              (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(1000),
                                         milliseconds(2000), milliseconds(4000)}));
}

// ENOENT is returned at once with no wait recorded, while EBUSY goes through the schedule. The
// same recorder serves both calls, so it has to be empty after the first for the final comparison
// to show the second call's waits alone.
TEST_F(AccountsTest, ParseRetriesOnlyABusyFile) {
    SleepRecorder sleeper;
    const auto parsed = parseFileRetryable(statePath("none"), RetryPolicy{sleeper.fn()});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), "invalid config file: no such file or directory");
    EXPECT_TRUE(sleeper.waits.empty());

    addAccount("acct", stateText(kUpstream, {}));
    LockHolder holder(statePath("acct"));
    // The second member of the policy replaces the default schedule: two entries give two waits, 3
    // and 4 ms, and then the EBUSY error comes back.
    const auto busy = parseFileRetryable(
        statePath("acct"), RetryPolicy{sleeper.fn(), {milliseconds(3), milliseconds(4)}});
    ASSERT_FALSE(busy.has_value());
    EXPECT_TRUE(busy.error().is(EBUSY));
    EXPECT_EQ(sleeper.waits, (std::vector<milliseconds>{milliseconds(3), milliseconds(4)}));
}

TEST_F(AccountsTest, EachWaitForABusyFileIsReported) {
    addAccount("acct", stateText(kUpstream, {}));
    LockHolder holder(statePath("acct"));
    SleepRecorder sleeper;
    std::vector<std::string> reports;
    RetryPolicy policy{sleeper.fn(), {milliseconds(3), milliseconds(4)}};
    // Each report stores how many sleeps had already happened, which pins the order: onBusy is
    // called before the wait it announces. The first report says 1/2 after 0 waits, the second 2/2
    // after 1.
    policy.onBusy = [&](std::string_view path, int retry, int retries) {
        reports.push_back(
            fmt::format("{} {}/{} after {} waits", path, retry, retries, sleeper.waits.size()));
    };
    EXPECT_FALSE(parseFileRetryable(statePath("acct"), policy).has_value());
    EXPECT_EQ(reports, (std::vector<std::string>{statePath("acct") + " 1/2 after 0 waits",
                                                 statePath("acct") + " 2/2 after 1 waits"}));
}

// ---- getUpstreamValue ----------------------------------------------------------

TEST_F(AccountsTest, UpstreamValueComesFromTheUpstreamsKey) {
    const std::string rpPath = tmp / "rp";
    // The upstream's UUID is part of the key, as in rp.upstreams[UUID].address, so a value is
    // found only when the UUID matches exactly.
    writeFile(rpPath, "rp.enable = 1\nrp.upstreams[" + std::string(kUpstream) +
                          "].address = 10.1.2.3:8443\nrp.upstreams[" + std::string(kUpstream) +
                          "].weight = 5\n");
    auto parsed = config::ParseFile(rpPath);
    ASSERT_TRUE(parsed.has_value());
    const config::ScopedConfig rp(*parsed);
    EXPECT_EQ(getUpstreamValue("address", kUpstream, rp.get()), "10.1.2.3:8443");
    EXPECT_EQ(getUpstreamValue("weight", kUpstream, rp.get()), "5");
    // An unknown upstream and an unknown key both give an empty string and not an error. A caller
    // that has to tell whether the upstream exists uses checkUpstreamConfigured, which does return
    // one.
    EXPECT_EQ(getUpstreamValue("address", other(kUpstream), rp.get()), "");
    EXPECT_EQ(getUpstreamValue("name", kUpstream, rp.get()), "");
    EXPECT_TRUE(checkUpstreamConfigured(kUpstream, rp.get()).has_value());
    EXPECT_EQ(checkUpstreamConfigured(other(kUpstream), rp.get()).error().message(),
              "upstream UUID '" + other(kUpstream) + "' not found in rp config");
}

// ---- getAccountsFromUpstream --------------------------------------------------

TEST_F(AccountsTest, UpstreamAccountsInByteOrderOfTheirDirectories) {
    // The order is that of unsigned bytes: "-" is 0x2D, "." 0x2E, "Z" 0x5A, "_" 0x5F, "a" 0x61,
    // and the UTF-8 name starts with 0xC3, so it comes last. Hidden names and names that begin
    // with a dash are accounts like the others.
    for (const std::string name : {"b", "a", ".hidden", "Z", "_x", "\xC3\xA9t\xC3\xA9", "-dash"}) {
        addAccount(name, stateText(kUpstream, {}));
    }
    addAccount("target", stateText(kUpstream, {}));
    fs::create_directory_symlink(files / "target", files / "link");
    // From here on the entries are no candidates: a dangling link, a regular file, a link to that
    // file, a directory without .info, and one whose .info lies a level too deep. They are neither
    // returned nor reported as skipped.
    fs::create_symlink(tmp / "gone", files / "dangling");
    writeFile(files / "plain", stateText(kUpstream, {}));
    fs::create_symlink(files / "plain", files / "link-to-plain");
    fs::create_directories(files / "no-info");
    fs::create_directories(files / "other-info" / "sub" / ".info");

    std::vector<std::string> skipped;
    const auto accounts = getAccountsFromUpstream(
        kUpstream, kFailover, [&](std::string_view n, const Skip&) { skipped.emplace_back(n); },
        noWaits);
    ASSERT_TRUE(accounts.has_value());
    EXPECT_EQ(*accounts, (Accounts{"-dash", ".hidden", "Z", "_x", "a", "b", "link", "target",
                                   "\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(skipped, std::vector<std::string>{});
}

TEST_F(AccountsTest, UpstreamLeavesOutInvalidAccounts) {
    addAccount("mine", stateText(kUpstream, {}));
    addAccount("theirs", stateText("another-upstream", {}));
    addAccount("upper", stateText(other(kUpstream), {}));
    addAccount("homeless", stateText({}, {}));
    addAccount("failed-over", stateText(kUpstream, "1"));
    addAccount("broken", "not a setting\n");
    fs::create_directories(files / "dangling-info");
    // In contrast to a directory without .info, a dangling .info link makes the directory a
    // candidate. It is then checked, fails, and has to be reported.
    fs::create_symlink(tmp / "gone", statePath("dangling-info"));

    std::vector<std::pair<std::string, std::string>> skipped;
    const auto accounts = getAccountsFromUpstream(
        kUpstream, kFailover,
        [&](std::string_view n, const Skip& why) {
            // Each pair keeps the name with its reason, and the pairs arrive in the byte order of
            // the names because accounts are checked in the order of the scan.
            skipped.emplace_back(n, skipError(why).message());
        },
        noWaits);
    ASSERT_TRUE(accounts.has_value());
    EXPECT_EQ(*accounts, Accounts{"mine"});
    using Said = std::pair<std::string, std::string>;
    EXPECT_EQ(skipped,
              (std::vector<Said>{
                  {"broken", "failed to parse .info file: invalid config file: invalid argument"},
                  {"dangling-info", "account directory or .info file does not exist"},
                  {"failed-over", "account is already in failover state"},
                  {"homeless", "account belongs to different upstream: "},
                  {"theirs", "account belongs to different upstream: another-upstream"},
                  {"upper", "account belongs to different upstream: " + other(kUpstream)}}));

    // The same tree read for a failback run gives the complement among this upstream's readable
    // accounts: "mine" is now refused and "failed-over" accepted. The empty callback shows that
    // reporting skips is optional.
    const auto failback = getAccountsFromUpstream(kUpstream, kFailback, {}, noWaits);
    ASSERT_TRUE(failback.has_value());
    EXPECT_EQ(*failback, Accounts{"failed-over"});
}

// A root that has no var/files yet, or has a regular file in that place, means no accounts. It is
// a success with an empty list and not an error.
TEST_F(AccountsTest, UpstreamWithoutAccountFilesDirectoryIsEmpty) {
    const auto accounts = getAccountsFromUpstream(kUpstream, kFailover, {}, noWaits);
    ASSERT_TRUE(accounts.has_value());
    EXPECT_TRUE(accounts->empty());

    writeFile(files, "a file, not a directory");
    const auto fromFile = getAccountsFromUpstream(kUpstream, kFailover, {}, noWaits);
    ASSERT_TRUE(fromFile.has_value());
    EXPECT_TRUE(fromFile->empty());
}

// Pattern characters in the root are plain characters of a directory name.
class PatternRootTest : public testing::TestWithParam<std::string> {};

TEST_P(PatternRootTest, RootIsTakenLiterally) {
    TempDir tmp;
    const std::string root = tmp / GetParam();
    // Directories that the root would match if it were a pattern.
    for (const std::string decoy : {"gw1", "gwX", "gw"}) {
        // The decoys hold valid accounts of the same upstream. If the root were expanded as a
        // pattern, "gw*" would match all three directories and "gw[1X]" would match gw1 and gwX,
        // and "decoy" would show up in the result.
        writeFile(fs::path(tmp / decoy) / "var/files/decoy/.info", stateText(kUpstream, {}));
    }
    writeFile(fs::path(root) / "var/files/real/.info", stateText(kUpstream, {}));
    GatewaySettings settings = GatewaySettings::withRoot(root);

    const auto accounts = getAccountsFromUpstream(kUpstream, kFailover);
    ASSERT_TRUE(accounts.has_value()) << accounts.error().message();
    EXPECT_EQ(*accounts, Accounts{"real"});
}

INSTANTIATE_TEST_SUITE_P(Roots, PatternRootTest,
                         testing::Values("gw*", "gw?", "gw[", "gw[1X]", "gw\\", "gw\\*",
                                         "gw[*?\\"));

TEST_F(AccountsTest, ListRoutesReportEachAccountBeforeTheyCheckIt) {
    for (const std::string name : {"b", "a", "c"}) {
        addAccount(name, stateText(kUpstream, {}));
    }
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    const ScanProgressFn onProgress = [&](std::size_t checked, std::size_t listed) {
        progress.emplace_back(checked, listed);
    };
    using Progress = std::vector<std::pair<std::size_t, std::size_t>>;
    // The first number counts the accounts checked so far, so with three accounts it runs from 0
    // to 2 and there is no closing call with 3 of 3.
    ASSERT_TRUE(getAccountsFromUpstream(kUpstream, kFailover, {}, noWaits, onProgress));
    EXPECT_EQ(progress, (Progress{{0, 3}, {1, 3}, {2, 3}}));

    // A list file is read as it goes: how many it lists is not known.
    progress.clear();
    const std::string list = tmp / "progress.txt";
    // The comment and the blank line are not counted: only "a" and "b" cause a report, and the
    // total stays 0 throughout.
    writeFile(list, "a\n# c\n\nb\n");
    ASSERT_TRUE(readAccountsFromFile(list, kFailover, {}, noWaits, onProgress));
    EXPECT_EQ(progress, (Progress{{0, 0}, {1, 0}}));
}

// ---- readAccountsFromFile -----------------------------------------------------

struct ListCase {
    std::string name;
    std::string text;
    Accounts accounts;
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class ListFileTest : public AccountsTest, public testing::WithParamInterface<ListCase> {
  protected:
    void SetUp() override {
        // The odd names "d # remark" and "x y" exist as real directories, so a list line that
        // keeps its inner blanks or hash can be seen to name a valid account.
        for (const std::string name : {"a", "b", "c", "d # remark", "x y"}) {
            addAccount(name, stateText(kUpstream, {}));
        }
        // Already in failover, so the failover run that readList makes has to leave it out.
        addAccount("done", stateText(kUpstream, "1"));
    }
};

// Names that are not accounts are dropped without an error, so one bad line does not stop the
// rest. Duplicates stay, and the order is that of the file and not sorted as in a directory scan.
TEST_P(ListFileTest, ReadsTheValidNamesInFileOrder) {
    const auto accounts = readList(GetParam().text);
    ASSERT_TRUE(accounts.has_value()) << accounts.error().message();
    EXPECT_EQ(*accounts, GetParam().accounts);
}

// White space is trimmed at both ends only, and that covers Unicode blanks. Where a character is
// not trimmed it stays in the name, which then matches no account: in "OtherCharactersAreKept"
// four lines drop out that way, and the plain "a" at the end is left.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListFileTest,
    testing::Values(
        ListCase{"Empty", "", {}},
        ListCase{"OnlyCommentsAndBlanks", "# all\n\n   \n\t# indented\n \r\n", {}},
        ListCase{"LastLineWithoutLineFeed", "a\nb", {"a", "b"}},
        ListCase{"Duplicates", "a\nb\na\na\n", {"a", "b", "a", "a"}},
        ListCase{"CrLf", "a\r\nb\r\nc\r", {"a", "b", "c"}},
        ListCase{"BlanksAndTabsAround", "  a\t\n\tb  \n \v\fc\r\r\n", {"a", "b", "c"}},
        ListCase{"HashInsideIsPartOfTheName", "d # remark\nd\n", {"d # remark"}},
        ListCase{"BlankInsideIsPartOfTheName", " x y \n", {"x y"}},
        ListCase{"InvalidAccountsLeftOut", "ghost\ndone\na\n", {"a"}},
        ListCase{"NamesLeavingTheDirectory", "../gw/var/files/a\na/../b\n.\n..\n/a\nb\n", {"b"}},
        ListCase{"UnicodeWhiteSpace",
                 "\u00A0a\u0085\n\u1680\u2000\u2001\u2002\u2003\u2004\u2005b\u2006\u2007\u2008"
                 "\u2009\u200A\n\u2028\u2029\u202F\u205F\u3000c\u3000\n",
                 {"a", "b", "c"}},
        // Not white space: zero-width space, Mongolian vowel separator, a broken sequence.
        ListCase{"OtherCharactersAreKept",
                 "\u200Ba\na\u180E\nb\xC2\n\xA0"
                 "c\na\n",
                 {"a"}},
        ListCase{"NulInsideIsNoName", std::string("a\0b\nb\n", 6), {"b"}}),
    [](const auto& p) { return p.param.name; });

TEST_F(AccountsTest, ListFileSkipsAreReported) {
    addAccount("a", stateText(kUpstream, {}));
    std::vector<std::string> skipped;
    const auto accounts = readList("a\n../a\nghost\n# no\n", &skipped);
    ASSERT_TRUE(accounts.has_value());
    EXPECT_EQ(*accounts, Accounts{"a"});
    EXPECT_EQ(skipped, (std::vector<std::string>{"../a", "ghost"}));
}

struct LongLineCase {
    std::string name;
    std::size_t length;  // bytes before the line feed: "a" and blanks
    std::string_view ending;
    bool tooLong;
};

void PrintTo(const LongLineCase& c, std::ostream* os) {
    *os << c.name;
}

class LongLineTest : public AccountsTest, public testing::WithParamInterface<LongLineCase> {};

TEST_P(LongLineTest, LineLengthLimit) {
    addAccount("a", stateText(kUpstream, {}));
    addAccount("b", stateText(kUpstream, {}));
    const LongLineCase& c = GetParam();
    // The first line is a good one, so an overlong second line shows that the whole read fails and
    // the names already found are not returned. The blanks and the "a" together make exactly
    // c.length bytes, so length has to be at least 1.
    const std::string text = "b\n" + std::string(c.length - 1, ' ') + "a" + std::string(c.ending);
    const auto accounts = readList(text);
    if (c.tooLong) {
        ASSERT_FALSE(accounts.has_value());
        EXPECT_EQ(accounts.error().message(),
                  "error reading file " + (tmp / "accounts.txt") + ": token too long");
    } else {
        ASSERT_TRUE(accounts.has_value()) << accounts.error().message();
        EXPECT_EQ(*accounts, (Accounts{"b", "a"}));
    }
}

// The limit is on the bytes before the line feed, counted before trimming: 65535 pass and 65536 do
// not. A carriage return counts, so 65535 bytes with "\r\n" make 65536 and fail, while 65534 with
// "\r\n" just fit. The same limit holds for a last line without a line feed.
INSTANTIATE_TEST_SUITE_P(Lengths, LongLineTest,
                         testing::Values(LongLineCase{"Max", 65535, "\n", false},
                                         LongLineCase{"MaxAtEnd", 65535, "", false},
                                         LongLineCase{"OneMore", 65536, "\nb\n", true},
                                         LongLineCase{"OneMoreAtEnd", 65536, "", true},
                                         LongLineCase{"CarriageReturnCounts", 65535, "\r\n", true},
                                         LongLineCase{"MaxWithCarriageReturn", 65534, "\r\n",
                                                      false},
                                         LongLineCase{"Huge", 300000, "\n", true}),
                         [](const auto& p) { return p.param.name; });

TEST_F(AccountsTest, LinesAcrossManyReads) {
    addAccount("a", stateText(kUpstream, {}));
    addAccount("bb", stateText(kUpstream, {}));
    // Lines of varying length end at every offset of the reads.
    std::string text;
    Accounts expected;
    for (int i = 0; i < 40000; ++i) {
        const std::string name = i % 3 == 0 ? "bb" : "a";
        // Indent, name and line ending change with periods 17, 3 and 2, so line lengths keep
        // shifting. For i = 5 the line is five blanks, "a" and "\r\n", 8 bytes in all.
        text += std::string(static_cast<std::size_t>(i % 17), ' ') + name + (i % 2 ? "\r\n" : "\n");
        expected.push_back(name);
        if (i % 1000 == 0) {
            // Forty of these long lines are mixed in. At 60000 bytes they stay below the line
            // limit, and since they are all white space they add no name to the expected list.
            text += std::string(60000, '\t') + "\n";
        }
    }
    const auto accounts = readList(text);
    ASSERT_TRUE(accounts.has_value()) << accounts.error().message();
    EXPECT_EQ(*accounts, expected);
}

TEST_F(AccountsTest, MissingListFile) {
    const std::string list = tmp / "absent.txt";
    const auto accounts = readAccountsFromFile(list, kFailover);
    ASSERT_FALSE(accounts.has_value());
    // The message names the failed step, then the system call with its path, then the reason. The
    // errno stays available to the caller beside the text.
    EXPECT_EQ(accounts.error().message(),
              "failed to open file " + list + ": open " + list + ": no such file or directory");
    EXPECT_TRUE(accounts.error().is(ENOENT));
}

TEST_F(AccountsTest, DirectoryAsListFileFailsOnReading) {
    // Opening a directory for reading succeeds on Linux and the first read fails with EISDIR, so
    // the message is the one for reading and not the one for opening.
    const std::string list = tmp.path().string();
    const auto accounts = readAccountsFromFile(list, kFailover);
    ASSERT_FALSE(accounts.has_value());
    EXPECT_EQ(accounts.error().message(),
              "error reading file " + list + ": read " + list + ": is a directory");
    EXPECT_TRUE(accounts.error().is(EISDIR));
}

// ---- readAccountState, readAccountNamesFromFile, listAccountDirectories -----

struct StateCase {
    std::string name;
    std::string account;
    std::optional<std::string> state;  // none: no .info
    std::string error;                 // empty: readable
    std::string home;
    bool inFailover;
};

class ReadStateTest : public AccountsTest, public testing::WithParamInterface<StateCase> {};

TEST_P(ReadStateTest, ReadsHomeAndStateOrSaysWhyNotAsValidationDoes) {
    const StateCase& c = GetParam();
    if (c.state) {
        addAccount(c.account, *c.state);
    }
    const auto state = readAccountState(c.account, noWaits);
    if (!c.error.empty()) {
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error().message(), c.error);
        // An unreadable account has to give the same text from both functions. The check uses a
        // failover run without an upstream, so no other rule can refuse the account first.
        EXPECT_EQ(errorText(validateAccount(c.account, kFailover, "", noWaits)), c.error);
        return;
    }
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(state->homeUpstream, c.home);
    EXPECT_EQ(state->inFailover, c.inFailover);
}

// A readable file that has neither key is no error: the home upstream is empty and the account
// counts as not in failover.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadStateTest,
    testing::Values(
        StateCase{"InFailover", "a", stateText(kUpstream, "1"), "", std::string(kUpstream), true},
        StateCase{"NotInFailover", "a", stateText(kUpstream, "01"), "", std::string(kUpstream),
                  false},
        StateCase{"NoKeys", "a", stateText({}, {}), "", "", false},
        StateCase{"Missing", "a", std::nullopt, "account directory or .info file does not exist",
                  "", false},
        StateCase{"Malformed", "a", "failover\n",
                  "failed to parse .info file: invalid config file: invalid argument", "", false},
        StateCase{"NotADirectoryName", "../a", std::nullopt, "invalid account name", "", false}),
    [](const auto& tested) { return tested.param.name; });

// ---- one reader of state files for a run and norvane-ulvo-accounts ---------

// What a failover run's check says of the account: "" when it may be
// processed, else the history's name of the reason and its text.
std::string runSays(std::string_view name, const RetryPolicy& policy) {
    std::string said;
    // A refused account is not an error of checkAccount: the reason arrives through the callback
    // and the call still succeeds. The "error: " text is for a failure of the call itself and
    // would match no expected case. The empty upstream switches off the upstream comparison, which
    // readAccountState has no counterpart for.
    const auto admitted = checkAccount(
        name, kFailover, "",
        [&](std::string_view, const Skip& why) {
            // The reason's enum value is the index into the names, so the order of
            // kSkipReasonNames has to follow the enum.
            said = std::string(kSkipReasonNames[static_cast<std::size_t>(why.reason)]) + ": " +
                   skipError(why).message();
        },
        policy);
    return admitted ? said : "error: " + admitted.error().message();
}

// What norvane-ulvo-accounts reads of the account, in the same words.
std::string companionSays(std::string_view name, const RetryPolicy& policy) {
    // readAccountState does not judge the direction of a run. An account with failover = 1 would
    // be readable here but refused by runSays, so the cases that compare the two use states that a
    // failover run accepts, or files that cannot be read.
    const StateRead state = readAccountState(name, policy);
    if (state) {
        return "";
    }
    return std::string(kSkipReasonNames[static_cast<std::size_t>(state.error().reason)]) + ": " +
           state.error().message();
}

struct AgreeCase {
    std::string name;
    std::string account;
    // Makes the account's files under R/var/files; tmp is outside the root.
    std::function<void(const fs::path& files, const fs::path& tmp)> make;
    std::string said;
};

void PrintTo(const AgreeCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderAgreementTest : public AccountsTest, public testing::WithParamInterface<AgreeCase> {};

TEST_P(ReaderAgreementTest, TheRunAndTheCompanionSayTheSame) {
    const AgreeCase& c = GetParam();
    c.make(files, tmp.path());
    // Both are compared with the fixed text and not just with each other, so a change that alters
    // both in the same way is noticed too.
    EXPECT_EQ(runSays(c.account, noWaits), c.said);
    EXPECT_EQ(companionSays(c.account, noWaits), c.said);
}

// The word before the first colon is the name of the skip reason, and the rest is the message. The
// blank at the end lets a case append the system's error text.
const std::string kParseFailure = "unreadable: failed to parse .info file: invalid config file: ";
const std::string kNoStateFile = "no_state_file: account directory or .info file does not exist";

INSTANTIATE_TEST_SUITE_P(
    Trees, ReaderAgreementTest,
    testing::Values(
        AgreeCase{"Readable", "acct",
                  [](const fs::path& files, const fs::path&) {
                      writeFile(files / "acct" / ".info", stateText(kUpstream, "0"));
                  },
                  ""},
        AgreeCase{"DanglingStateFileLink", "acct",
                  [](const fs::path& files, const fs::path& tmp) {
                      fs::create_directories(files / "acct");
                      fs::create_symlink(tmp / "gone", files / "acct" / ".info");
                  },
                  kNoStateFile},
        AgreeCase{"StateFileLinkLoop", "acct",
                  [](const fs::path& files, const fs::path&) {
                      fs::create_directories(files / "acct");
                      // The relative target resolves to the link itself, so opening it fails with
                      // ELOOP. Unlike a dangling link, this counts as unreadable and not as
                      // missing.
                      fs::create_symlink(".info", files / "acct" / ".info");
                  },
                  kParseFailure + "too many levels of symbolic links"},
        AgreeCase{"DirectoryNamedInfo", "acct",
                  [](const fs::path& files, const fs::path&) {
                      fs::create_directories(files / "acct" / ".info");
                  },
                  kParseFailure + "is a directory"},
        AgreeCase{
            "AccountDirectoryWithoutInfo", "acct",
            [](const fs::path& files, const fs::path&) { fs::create_directories(files / "acct"); },
            kNoStateFile},
        AgreeCase{"NoAccountDirectory", "acct",
                  [](const fs::path& files, const fs::path&) { fs::create_directories(files); },
                  kNoStateFile},
        AgreeCase{"AccountIsAFile", "acct",
                  [](const fs::path& files, const fs::path&) { writeFile(files / "acct", ""); },
                  kParseFailure + "not a directory"},
        AgreeCase{"Malformed", "acct",
                  [](const fs::path& files, const fs::path&) {
                      writeFile(files / "acct" / ".info", "failover\n");
                  },
                  kParseFailure + "invalid argument"},
        AgreeCase{"InvalidName", "../acct",
                  [](const fs::path& files, const fs::path&) {
                      writeFile(files / "acct" / ".info", stateText(kUpstream, "0"));
                  },
                  "invalid_name: invalid account name"}),
    [](const auto& tested) { return tested.param.name; });

TEST_F(AccountsTest, TheRunAndTheCompanionWaitOutTheSameBusyStateFile) {
    addAccount("busy", stateText(kUpstream, {}));
    // The lock is held across both calls, so each reader has to use up its own schedule. With
    // separate recorders the two lists of waits can be compared value by value.
    LockHolder holder(statePath("busy"));
    SleepRecorder runSleeps;
    SleepRecorder companionSleeps;
    const std::string busy =
        "busy: failed to parse .info file: invalid config file: device or resource busy";
    EXPECT_EQ(runSays("busy", RetryPolicy{runSleeps.fn()}), busy);
    EXPECT_EQ(companionSays("busy", RetryPolicy{companionSleeps.fn()}), busy);
    EXPECT_EQ(runSleeps.waits.size(), 5U);
    EXPECT_EQ(companionSleeps.waits, runSleeps.waits);
}

// A settings library may say ENOENT for a state file that exists; the run
// then finds the file there and calls it unreadable, and so does the
// companion, which used to trust the ENOENT and call the file missing. The
// ENOENT is injected with seccomp in a child process of its own, which writes
// what each program says.
TEST_F(AccountsTest, AStateFileTheLibrarySaysIsMissingButExistsIsUnreadableToBoth) {
    addAccount("acct", stateText(kUpstream, "0"));
    // How the settings library opens a file.
    constexpr int kSettingsOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // The reason is "unreadable" although the system text says that there is no such file. That
    // pair appears only when the reader looks for the file itself after the library's ENOENT.
    const std::string said = kParseFailure + "no such file or directory";
    // The filter cannot be taken off a process again, so it is installed in the child that
    // EXPECT_EXIT starts. The child writes to stderr because that is the stream matched against
    // the pattern, and the text is quoted since its dots would otherwise match any character. The
    // root is looked up first, as its settings file could not be opened afterwards. _exit ends the
    // child without running exit handlers.
    EXPECT_EXIT(
        {
            (void)getUlvoRootDir();  // read before the settings library is made to fail
            failOpenWithFlags(kSettingsOpenFlags, ENOENT);
            const std::string both = "run: " + runSays("acct", noWaits) +
                                     "\ncompanion: " + companionSays("acct", noWaits) + "\n";
            [[maybe_unused]] const ssize_t written =
                ::write(STDERR_FILENO, both.data(), both.size());
            ::_exit(0);
        },
        testing::ExitedWithCode(0), regexQuote("run: " + said + "\ncompanion: " + said + "\n"));
}

TEST_F(AccountsTest, NamesOfAListFileAndAccountDirectoriesAreTheRoutesCandidates) {
    const std::string list = tmp / "names.txt";
    writeFile(list, "# c\n  b\t\r\n\na\nb\nghost # x\n");
    // These are candidates and not checked accounts: "ghost # x" has no directory and is listed
    // all the same, and the second "b" is kept.
    EXPECT_EQ(readAccountNamesFromFile(list), (Accounts{"b", "a", "b", "ghost # x"}));
    EXPECT_EQ(readAccountNamesFromFile(tmp / "absent.txt").error().message(),
              readAccountsFromFile(tmp / "absent.txt", kFailover).error().message());

    addAccount("b", stateText(kUpstream, "1"));
    addAccount(".hidden", "failover\n");
    fs::create_directories(files / "no-state");
    writeFile(files / "plain-file", "");
    // An entry named .info is enough to be listed, whatever it says: ".hidden" has a malformed
    // state file and "b" is already in failover. The directory without .info and the plain file
    // are left out.
    EXPECT_EQ(listAccountDirectories().value(), (Accounts{".hidden", "b"}));
}

}  // namespace

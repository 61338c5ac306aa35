// The tool as an administrator gets it: the man page and the bash completion
// agree with the program itself, `cmake --install` puts everything where the
// system looks for it, and the Debian package is built like the distribution's
// own (lintian finds nothing, the program is hardened and carries no run path)
// and installs and removes cleanly (in a private dpkg root, never on this
// machine's own system).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test-support/build-paths.h"
#include "tests/test-support/run-process.h"
#include "tests/test-support/temp-dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = build_paths::program("norvane-ulvo-failover").string();
const fs::path kSourceDir = build_paths::sourceDir();
const fs::path kBinaryDir = build_paths::binaryDir();
// Where the test "package-build" puts the Debian package and what cpack said.
const fs::path kPackageDir = kBinaryDir / "test-package";
// The man page as the build fills it in.
const fs::path kManPage = kBinaryDir / "docs/norvane-ulvo-failover.8";
const fs::path kCompletion = kSourceDir / "completion/norvane-ulvo-failover";
const fs::path kCompanionCompletion = kSourceDir / "completion/norvane-ulvo-accounts";
const std::string kUp1 = "6f0e2c1a-7d3b-4b8e-9f1a-2c3d4e5f6a7b";
const std::string kUp2 = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

const std::string kPackage = "norvane-ulvo-failover";
const std::string kInstalledTool = "usr/sbin/norvane-ulvo-failover";
const std::string kInstalledManPage = "usr/share/man/man8/norvane-ulvo-failover.8.gz";
const std::string kInstalledCompletion =
    "usr/share/bash-completion/completions/norvane-ulvo-failover";
const std::string kInstalledCopyright = "usr/share/doc/norvane-ulvo-failover/copyright";
const std::string kInstalledChangelog = "usr/share/doc/norvane-ulvo-failover/changelog.gz";
const std::string kInstalledCompanion = "usr/sbin/norvane-ulvo-accounts";
// A conffile: it stays when the package is removed, and goes when it is purged.
const std::string kInstalledLogrotateRule = "etc/logrotate.d/norvane-ulvo-failover";
const std::set<std::string> kInstalledFiles = {
    kInstalledLogrotateRule,
    kInstalledTool,
    kInstalledManPage,
    kInstalledCompletion,
    kInstalledCopyright,
    kInstalledChangelog,
    kInstalledCompanion,
    "usr/share/man/man8/norvane-ulvo-accounts.8.gz",
    "usr/share/bash-completion/completions/norvane-ulvo-accounts"};
// The settings library that the program needs, which no package provides.
const std::string kSettingsLibrary = "libdyx_io.so.11";

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The full path of a program found through PATH, or empty.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}

// The first of the programs that is not installed, or empty.
std::string firstMissing(const std::vector<std::string>& programs) {
    for (const auto& program : programs) {
        if (findProgram(program).empty()) {
            return program;
        }
    }
    return "";
}

// Runs a /bin/sh script; args are its $1, $2, ...
ProcessResult runShell(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
}

// The options as the usage text spells them: one dash before a letter, two
// before a word. The names come from the parser's own listing, which it writes
// after rejecting an undefined option.
std::set<std::string> programOptions() {
    const ProcessResult r = runProcess({kTool, "--undefined-option-to-get-the-listing"});
    EXPECT_EQ(r.status, 2) << r.err;
    static const std::regex kEntry(R"(^  -(\S+))");
    std::set<std::string> options;
    for (const auto& line : splitLines(r.err)) {
        std::smatch m;
        if (std::regex_search(line, m, kEntry)) {
            const std::string name = m[1];
            options.insert((name.size() == 1 ? "-" : "--") + name);
        }
    }
    return options;
}

// The values of the ExitStatus enum, read from the program's source.
std::set<int> programExitStatuses() {
    const std::string header = readFile(kSourceDir / "diag/diag.h");
    const auto start = header.find("enum ExitStatus");
    const auto end = header.find("};", start);
    if (start == std::string::npos || end == std::string::npos) {
        ADD_FAILURE() << "no ExitStatus enum in diag.h";
        return {};
    }
    const std::string body = header.substr(start, end - start);
    static const std::regex kValue(R"(=\s*(\d+))");
    std::set<int> statuses;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), kValue);
         it != std::sregex_iterator(); ++it) {
        statuses.insert(std::stoi((*it)[1]));
    }
    return statuses;
}

// A roff text line as the reader sees it: macro name, quotes and font escapes
// dropped, \- shown as a dash.
std::string roffText(std::string line) {
    if (line.starts_with(".")) {
        const auto blank = line.find(' ');
        line = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    static const std::regex kDropped(R"(\\f[BIRP]|\\%|")");
    line = std::regex_replace(line, kDropped, "");
    static const std::regex kDash(R"(\\-)");
    return std::regex_replace(line, kDash, "-");
}

// The tags of the .TP items of one section of the man page.
std::vector<std::string> itemTags(const std::string& section) {
    std::vector<std::string> tags;
    bool inSection = false;
    bool tagNext = false;
    for (const auto& line : splitLines(readFile(kManPage))) {
        if (line.starts_with(".SH")) {
            inSection = roffText(line) == section;
            tagNext = false;
        } else if (inSection && tagNext) {
            tags.push_back(roffText(line));
            tagNext = false;
        } else if (inSection && (line == ".TP" || line.starts_with(".TP "))) {
            tagNext = true;
        }
    }
    return tags;
}

// Opens a TEST with GTEST_SKIP when a program it needs is missing.
#define SKIP_WITHOUT(...)                                                       \
    do {                                                                        \
        const std::string missing = firstMissing({__VA_ARGS__});                \
        if (!missing.empty()) {                                                 \
            GTEST_SKIP() << missing << " is not installed; this test needs it"; \
        }                                                                       \
    } while (false)

// ---------------------------------------------------------------------------
// Man page

TEST(ManPageTest, OptionsSectionListsExactlyTheProgramsOptions) {
    const std::set<std::string> expected = programOptions();
    ASSERT_FALSE(expected.empty());
    static const std::regex kOption(R"(^--?[A-Za-z][-A-Za-z]*,?$)");
    std::set<std::string> documented;
    for (const auto& tag : itemTags("OPTIONS")) {
        std::istringstream words(tag);
        for (std::string word; words >> word;) {
            if (std::regex_match(word, kOption)) {
                if (word.ends_with(",")) {
                    word.pop_back();
                }
                documented.insert(word);
            }
        }
    }
    EXPECT_EQ(documented, expected);
}

TEST(ManPageTest, ExitStatusSectionListsExactlyTheProgramsStatuses) {
    const std::set<int> expected = programExitStatuses();
    ASSERT_FALSE(expected.empty());
    std::set<int> documented;
    for (const auto& tag : itemTags("EXIT STATUS")) {
        ASSERT_TRUE(std::regex_match(tag, std::regex(R"(\d+)"))) << "item " << tag;
        documented.insert(std::stoi(tag));
    }
    EXPECT_EQ(documented, expected);
}

struct ManCheckCase {
    std::string name;
    std::string program;
    std::string script;  // $1 is the man page; prints only what is wrong
};

void PrintTo(const ManCheckCase& c, std::ostream* os) {
    *os << c.name;
}

class ManPageRenderingTest : public ::testing::TestWithParam<ManCheckCase> {};

TEST_P(ManPageRenderingTest, ReportsNothing) {
    const ManCheckCase& c = GetParam();
    SKIP_WITHOUT(c.program);
    const ProcessResult r = runShell(c.script, {kManPage.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ManPageRenderingTest,
    ::testing::Values(
        ManCheckCase{"GroffWarnings", "groff", R"(groff -man -ww -z "$1")"},
        ManCheckCase{"ManDbWarnings", "man", R"(MANWIDTH=80 man -l "$1" 2>&1 >/dev/null)"},
        ManCheckCase{"LinesWiderThan80Columns", "groff",
                     R"(groff -man -Tascii -P-cbou -rLL=80n "$1" | awk 'length($0) > 80')"}),
    [](const auto& tested) { return tested.param.name; });

// ---------------------------------------------------------------------------
// Bash completion

class CompletionTest : public ::testing::Test {
  protected:
    // A working directory with accounts.txt, other.txt and acme/, and a gateway
    // whose settings name two upstreams (and one without an address) and whose
    // account files hold acct0042, acct0107 and 150 bulk accounts.
    void SetUp() override {
        SKIP_WITHOUT("bash");
        writeFile(dir_.path() / "accounts.txt", "acct0042\n");
        writeFile(dir_.path() / "other.txt", "acct0107\n");
        fs::create_directory(dir_.path() / "acme");
        const fs::path root = dir_.path() / "acme" / "gateway";
        writeFile(dir_.path() / "acme" / "ulvo.config", "root_dir = " + root.string() + "\n");
        writeFile(root / "conf.d" / "rp",
                  "rp.enable = yes\n"
                  "rp.upstreams[" +
                      kUp1 +
                      "].address = 192.0.2.10:443\n"
                      "  rp.upstreams[" +
                      kUp2 +
                      "].address=192.0.2.20:443\n"
                      "rp.upstreams[" +
                      kUp2 +
                      "].weight = 2\n"
                      "# rp.upstreams[old].address = 192.0.2.30:443\n");
        for (const char* name : {"acct0042", "acct0107", "x*y"}) {
            fs::create_directories(root / "var" / "files" / name);
        }
        for (int i = 0; i < 150; ++i) {
            fs::create_directories(root / "var" / "files" / ("bulk" + std::to_string(i)));
        }
    }

    // What Tab offers for the last of words, typed in the working directory,
    // by the completion function of the file; sorted.
    std::vector<std::string> complete(const std::vector<std::string>& words,
                                      const fs::path& file = kCompletion,
                                      const std::string& function = "_norvane_ulvo_failover") {
        std::vector<std::string> argv = {findProgram("bash"),
                                         "-c",
                                         R"(cd "$1" && source "$2" || exit 90
               _norvane_ulvo_config=$1/acme/ulvo.config
               function=$3
               shift 3
               COMP_WORDS=("$@")
               COMP_CWORD=$(($# - 1))
               "$function" || exit 91
               for w in "${COMPREPLY[@]}"; do printf '%s\n' "$w"; done)",
                                         "bash",
                                         dir_.path().string(),
                                         file.string(),
                                         function};
        argv.insert(argv.end(), words.begin(), words.end());
        const ProcessResult r = runProcess(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> offered = splitLines(r.out);
        std::ranges::sort(offered);
        return offered;
    }

    TempDir dir_;
};

TEST_F(CompletionTest, ParsesAndRegistersForTheCommand) {
    const ProcessResult syntax = runProcess({findProgram("bash"), "-n", kCompletion.string()});
    EXPECT_EQ(syntax.status, 0);
    EXPECT_EQ(syntax.err, "");
    const ProcessResult registered = runProcess(
        {findProgram("bash"), "-c", R"(source "$1" && complete -p norvane-ulvo-failover)", "bash",
         kCompletion.string()});
    EXPECT_EQ(registered.out, "complete -F _norvane_ulvo_failover norvane-ulvo-failover\n");
}

TEST_F(CompletionTest, OffersExactlyTheProgramsOptions) {
    const std::set<std::string> expected = programOptions();
    ASSERT_FALSE(expected.empty());
    for (const std::string prefix : {"-", ""}) {
        const std::vector<std::string> offered = complete({"norvane-ulvo-failover", "-V", prefix});
        EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), expected) << prefix;
        EXPECT_EQ(offered.size(), expected.size()) << "an option is offered twice";
    }
}

struct CompletionCase {
    std::string name;
    std::vector<std::string> words;  // the last one is being completed
    std::vector<std::string> offered;
};

void PrintTo(const CompletionCase& c, std::ostream* os) {
    *os << c.name;
}

class CompletionCaseTest : public CompletionTest,
                           public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionCaseTest, OffersWhatTheToolWouldAcceptThere) {
    std::vector<std::string> words = {"norvane-ulvo-failover"};
    words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
    EXPECT_EQ(complete(words), GetParam().offered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionCaseTest,
    ::testing::Values(
        CompletionCase{"LongOptionPrefix", {"--fail"}, {"--failback", "--failover"}},
        CompletionCase{"ShortOptionPrefix", {"-s", "https://sm", "-u"}, {"-u"}},
        CompletionCase{"WordPrefix", {"--up"}, {"--upstream-uuid"}},
        CompletionCase{"SwitchTakesNoValue", {"--failover", "--b"}, {"--batch-size"}},
        CompletionCase{"FileAfterIn", {"--in", "ac"}, {"accounts.txt", "acme"}},
        CompletionCase{"FileAfterSingleDashIn", {"-in", "o"}, {"other.txt"}},
        CompletionCase{"FileAfterInEquals", {"--in", "="}, {"accounts.txt", "acme", "other.txt"}},
        CompletionCase{"FileAfterInEqualsPrefix", {"--in", "=", "ot"}, {"other.txt"}},
        CompletionCase{
            "AccountNamesNotFilesAfterAccount", {"--account", "ac"}, {"acct0042", "acct0107"}},
        CompletionCase{"AccountNameWithAPatternCharacter", {"-account", "=", "x*"}, {"x*y"}},
        CompletionCase{"NoAccountNameForAPatternThatIsNotOne", {"--account", "x?"}, {}},
        CompletionCase{"UuidsAfterUpstreamUuidEquals", {"--upstream-uuid", "="}, {kUp1, kUp2}},
        CompletionCase{"UuidByItsBeginning", {"-upstream-uuid", "9a"}, {kUp2}},
        CompletionCase{"NoOtherSelectionAfterAccount", {"--account", "a", "--u"}, {"--user"}},
        CompletionCase{"NoOtherSelectionAfterIn", {"-in", "=", "a.txt", "--a"}, {}},
        CompletionCase{"NoOtherSelectionAfterUpstream", {"--upstream-uuid", "u", "-in"}, {}},
        CompletionCase{"NothingAfterBatchSize", {"--batch-size", ""}, {}},
        CompletionCase{"PasswordMayBeginWithADash", {"-p", "-"}, {}},
        CompletionCase{"ValueThatLooksLikeAnOption", {"-p", "--in", "ac"}, {}},
        CompletionCase{
            "OptionsAfterAnAttachedValue", {"--in", "=", "a.txt", "--ba"}, {"--batch-size"}},
        CompletionCase{"NothingAfterAWordThatEndsOptions", {"list.txt", "-"}, {}},
        CompletionCase{"NothingAfterDoubleDash", {"--", "-"}, {}},
        CompletionCase{"NothingAfterSwitchThenWord", {"--failover", "true", "--"}, {}},
        CompletionCase{"NoFailbackAfterFailover", {"--failover", "--fail"}, {"--failover"}},
        CompletionCase{"NoFailoverAfterFailback", {"-failback", "-s", "u", "--f"}, {"--failback"}},
        CompletionCase{"NeitherAfterBoth", {"--failback", "--failover", "--fail"}, {}},
        CompletionCase{"BothAfterASwitchedOffOperation",
                       {"--failover", "=", "false", "--fail"},
                       {"--failback", "--failover"}},
        CompletionCase{
            "OneAfterASwitchedOnOperation", {"--failback", "=", "1", "--fail"}, {"--failback"}},
        CompletionCase{"BothAfterAnOperationAsAValue",
                       {"--account", "--failover", "--fail"},
                       {"--failback", "--failover"}}),
    [](const auto& tested) { return tested.param.name; });

TEST_F(CompletionTest, OffersAtMostAHundredAccountNames) {
    EXPECT_EQ(complete({"norvane-ulvo-failover", "--account", "bulk"}).size(), 100u);
    EXPECT_EQ(complete({"norvane-ulvo-failover", "--account", "bulk1"}).size(), 61u);
}

TEST_F(CompletionTest, NothingFromAGatewayWithoutSettings) {
    fs::remove(dir_.path() / "acme" / "ulvo.config");
    EXPECT_EQ(complete({"norvane-ulvo-failover", "--account", ""}), std::vector<std::string>{});
    EXPECT_EQ(complete({"norvane-ulvo-failover", "--upstream-uuid", ""}),
              std::vector<std::string>{});
}

class CompanionCompletionTest : public CompletionTest,
                                public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompanionCompletionTest, OffersWhatTheCompanionWouldAcceptThere) {
    std::vector<std::string> words = {"norvane-ulvo-accounts"};
    words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
    EXPECT_EQ(complete(words, kCompanionCompletion, "_norvane_ulvo_accounts"), GetParam().offered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompanionCompletionTest,
    ::testing::Values(
        CompletionCase{"Commands", {""}, {"--help", "--version", "plan", "status", "upstreams"}},
        CompletionCase{"NoFailbackAfterFailover", {"plan", "--failover", "--fail"}, {"--failover"}},
        CompletionCase{"PlanReadsTheRunsSyntax",
                       {"plan", "-failback", "-s", "u", "-p", "--in", "--fail"},
                       {"--failback"}},
        CompletionCase{"BothAfterASwitchedOffDirection",
                       {"plan", "--failover", "=", "false", "--fail"},
                       {"--failback", "--failover"}},
        CompletionCase{"NothingAfterAWordThatEndsPlansOptions", {"plan", "x", "--"}, {}},
        CompletionCase{"NoOtherSelectionInPlan", {"plan", "--in", "l.txt", "--a"}, {}},
        CompletionCase{"NoOtherSelectionInStatus",
                       {"status", "--account", "a", "--"},
                       {"--help", "--json", "--names", "--until", "--wait"}},
        CompletionCase{"NoNamesAfterJson", {"status", "--json", "--n"}, {}},
        CompletionCase{"Upstreams", {"upstreams", "--"}, {"--help", "--json", "--names"}},
        CompletionCase{"AccountNames", {"plan", "--failover", "--account", "acct01"}, {"acct0107"}},
        CompletionCase{"Uuids", {"status", "--upstream-uuid", "="}, {kUp1, kUp2}},
        CompletionCase{"UntilStates", {"status", "--until", "f"}, {"failback", "failover"}},
        CompletionCase{"FileAfterIn", {"plan", "-in", "ot"}, {"other.txt"}}),
    [](const auto& tested) { return tested.param.name; });

// ---------------------------------------------------------------------------
// cmake --install

// The regular files under root, as paths relative to it.
std::set<std::string> filesUnder(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files.insert(fs::relative(entry.path(), root).string());
        }
    }
    return files;
}

// The Ansible collection, where ansible-core finds the system's collections.
const std::string kInstalledCollection =
    "usr/share/ansible/collections/ansible_collections/norvane/ulvo";

// The collection's files in the source tree, relative to ansible/.
std::set<std::string> collectionFiles() {
    std::set<std::string> files;
    for (const auto& file : filesUnder(kSourceDir / "ansible")) {
        if (file.find("__pycache__") == std::string::npos && !file.ends_with(".pyc") &&
            !file.ends_with(".tar.gz")) {
            files.insert(file);
        }
    }
    return files;
}

// Every file the install puts under its prefix, the collection's included.
std::set<std::string> installedFiles() {
    std::set<std::string> files = kInstalledFiles;
    for (const auto& file : collectionFiles()) {
        files.insert(kInstalledCollection + "/" + file);
    }
    return files;
}

// Runs `cmake --install` on this build directory into prefix; more are further
// arguments such as --component.
ProcessResult installInto(const fs::path& prefix, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {ULVO_CMAKE_COMMAND, "--install", kBinaryDir.string(),
                                     "--prefix", prefix.string()};
    argv.insert(argv.end(), more.begin(), more.end());
    return runProcess(argv);
}

// The text of a file, decompressed when its name ends in .gz.
std::string installedText(const fs::path& file) {
    if (file.extension() != ".gz") {
        return readFile(file);
    }
    const ProcessResult r = runProcess({findProgram("gzip"), "-dc", file.string()});
    EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    return r.out;
}

TEST(InstallTest, PutsEveryFileWhereTheSystemLooksAndNothingElse) {
    SKIP_WITHOUT("gzip");
    TempDir root;
    const ProcessResult r = installInto(root.path() / "usr");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The stand-in settings library is not among them: it is installed only
    // when asked for by its component.
    for (const auto& file : collectionFiles()) {
        EXPECT_TRUE(readFile(root.path() / kInstalledCollection / file) ==
                    readFile(kSourceDir / "ansible" / file))
            << file;
    }
    EXPECT_EQ(filesUnder(root.path()), installedFiles());
    EXPECT_EQ(access((root.path() / kInstalledTool).c_str(), X_OK), 0) << kInstalledTool;
    const std::vector<std::pair<std::string, fs::path>> copies = {
        {kInstalledManPage, kManPage},
        {kInstalledCompletion, kCompletion},
        {kInstalledCopyright, kSourceDir / "packaging/copyright"},
        {kInstalledChangelog, kSourceDir / "packaging/changelog"},
        {kInstalledLogrotateRule, kSourceDir / "packaging/logrotate"}};
    for (const auto& [installed, source] : copies) {
        EXPECT_TRUE(installedText(root.path() / installed) == readFile(source))
            << installed << " is not " << source;
    }
}

// The installed program carries no run path, so it takes the settings library
// from the loader's own search only: the loader refuses to start it while the
// library is missing, and the stand-in, installed on request into a directory
// the loader does not search, serves only through LD_LIBRARY_PATH.
TEST(InstallTest, InstalledProgramFindsTheSettingsLibraryOnlyOnTheLoadersPath) {
    TempDir root;
    const fs::path prefix = root.path() / "usr";
    ASSERT_EQ(installInto(prefix).status, 0);
    const std::string tool = (root.path() / kInstalledTool).string();
    const std::string plainPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

    const ProcessResult without = runProcess({tool, "-h"}, {plainPath});
    EXPECT_EQ(without.status, 127);
    EXPECT_EQ(without.out, "");
    EXPECT_NE(without.err.find(kSettingsLibrary + ": cannot open shared object file"),
              std::string::npos)
        << without.err;

    const std::set<std::string> before = filesUnder(root.path());
    const ProcessResult standIn = installInto(prefix, {"--component", "dyx_io_standin"});
    ASSERT_EQ(standIn.status, 0) << standIn.out << standIn.err;
    std::vector<std::string> added;
    std::ranges::set_difference(filesUnder(root.path()), before, std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u) << "the stand-in alone";
    const fs::path library = root.path() / added[0];
    EXPECT_EQ(library.filename(), kSettingsLibrary);
    EXPECT_EQ(library.parent_path().filename(), "norvane-ulvo-failover")
        << "not in a directory of its own: " << added[0];
    EXPECT_NE(standIn.out.find(kSettingsLibrary + " is in " + library.parent_path().string()),
              std::string::npos)
        << "the install does not say where the stand-in went:\n"
        << standIn.out;

    EXPECT_EQ(runProcess({tool, "-h"}, {plainPath}).status, 127) << "the loader found the stand-in";
    const ProcessResult with =
        runProcess({tool, "-h"}, {plainPath, "LD_LIBRARY_PATH=" + library.parent_path().string()});
    EXPECT_EQ(with.status, 0) << with.err;
    EXPECT_NE(with.out.find("SYNOPSIS:"), std::string::npos) << with.out;
}

// The programs of the build tree, and the test programs that load the
// settings library, find it through a run path without an empty element: the
// loader would search the current directory for it, where anyone may have
// left a library for root to load.
TEST(BuildTreeTest, RunPathsHaveNoEmptyElement) {
    SKIP_WITHOUT("readelf");
    std::set<std::string> checked;
    for (const auto& entry : fs::directory_iterator(kBinaryDir / "bin")) {
        if (!entry.is_regular_file() || access(entry.path().c_str(), X_OK) != 0) {
            continue;
        }
        const ProcessResult r = runProcess({findProgram("readelf"), "-d", entry.path().string()});
        if (r.status != 0 || r.out.find("[" + kSettingsLibrary + "]") == std::string::npos) {
            continue;
        }
        static const std::regex runPath(R"(\((?:RUNPATH|RPATH)\)\s+Library r\w+: \[(.*)\])");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(r.out, found, runPath)) << entry.path() << " has no run path";
        const std::string paths = found[1].str();
        EXPECT_FALSE(paths.empty() || paths.starts_with(':') || paths.ends_with(':') ||
                     paths.find("::") != std::string::npos)
            << entry.path() << ": [" << paths << "]";
        checked.insert(entry.path().filename().string());
    }
    EXPECT_TRUE(checked.contains("norvane-ulvo-failover"));
    EXPECT_TRUE(checked.contains("norvane-ulvo-accounts"));
    EXPECT_TRUE(checked.contains("dyx-io-test"));
}

// ---------------------------------------------------------------------------
// Debian package

// The package that the test "package-build" made for this test run, unpacked
// once for this suite and the ones derived from it.
class DebianPackageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        missing_ = firstMissing({"dpkg", "dpkg-deb", "dpkg-shlibdeps"});
        if (!missing_.empty() || workDir_) {
            return;  // nothing to read it with, or unpacked for an earlier suite
        }
        const fs::path log = kPackageDir / "cpack.log";
        cpackOutput_ = fs::exists(log) ? readFile(log) : "";
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(kPackageDir, error)) {
            if (entry.path().extension() == ".deb") {
                deb_ = entry.path().string();
            }
        }
        if (!deb_.empty()) {
            workDir_ = std::make_unique<TempDir>();
            contents_ = workDir_->path() / "contents";
            const ProcessResult x =
                runProcess({findProgram("dpkg-deb"), "-x", deb_, contents_.string()});
            EXPECT_EQ(x.status, 0) << x.err;
        }
    }

    void SetUp() override {
        if (!missing_.empty()) {
            GTEST_SKIP() << missing_ << " is not installed (package dpkg-dev); cannot build the "
                         << "Debian package";
        }
        ASSERT_FALSE(deb_.empty())
            << "no package in " << kPackageDir << " (ctest builds it in the test package-build):\n"
            << cpackOutput_;
    }

    static std::string field(const std::string& name) {
        const ProcessResult r = runProcess({findProgram("dpkg-deb"), "-f", deb_, name});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    static inline std::string missing_;
    static inline std::unique_ptr<TempDir> workDir_;
    static inline std::string cpackOutput_;
    static inline std::string deb_;
    static inline fs::path contents_;  // the package's files, unpacked
};

TEST_F(DebianPackageTest, ControlFieldsDescribeASystemAdministrationTool) {
    EXPECT_EQ(field("Package"), kPackage + "\n");
    EXPECT_EQ(field("Section"), "admin\n");
    EXPECT_EQ(field("Recommends"), "ca-certificates\n");
    EXPECT_TRUE(std::regex_match(field("Maintainer"), std::regex(R"(\S.* <[^@ ]+@[^> ]+>\n)")))
        << field("Maintainer");
    const std::vector<std::string> description = splitLines(field("Description"));
    ASSERT_GE(description.size(), 2u) << "a summary and a long description";
    EXPECT_FALSE(description[0].empty());
}

// The settings library is the gateway node's own: no package provides it, so
// Depends names none for it, while the C and C++ runtimes found by
// dpkg-shlibdeps are there.
TEST_F(DebianPackageTest, DependsOnTheRuntimeLibrariesButNotOnTheGatewaysSettingsLibrary) {
    const std::string depends = field("Depends");
    EXPECT_TRUE(std::regex_search(depends, std::regex(R"((^|, )libc6 \(>= [^)]+\))"))) << depends;
    EXPECT_TRUE(std::regex_search(depends, std::regex(R"((^|, )libstdc\+\+6 )"))) << depends;
    EXPECT_TRUE(std::regex_search(depends, std::regex(R"((^|, )libcurl4 )"))) << depends;
    EXPECT_EQ(depends.find("dyx"), std::string::npos) << depends;
}

TEST_F(DebianPackageTest, HoldsOnlyTheToolItsManPageCompletionAndDocumentation) {
    const ProcessResult r = runProcess({findProgram("dpkg-deb"), "--contents", deb_});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> files;
    for (const auto& line : splitLines(r.out)) {
        if (!line.starts_with("d")) {
            files.insert(line.substr(line.rfind(' ') + 1));
        }
    }
    std::set<std::string> expected;
    for (const auto& file : installedFiles()) {
        expected.insert("./" + file);
    }
    EXPECT_EQ(files, expected);
}

// The version of the package, of the changelog's latest entry and of the man
// page's footer come from the one version of the project.
TEST_F(DebianPackageTest, ChangelogAndManPageCarryThePackagesVersion) {
    SKIP_WITHOUT("gzip", "groff", "dpkg-parsechangelog");
    std::string version = field("Version");
    ASSERT_TRUE(version.ends_with("\n")) << version;
    version.pop_back();

    const std::string changelog = (workDir_->path() / "changelog").string();
    writeFile(changelog, installedText(contents_ / kInstalledChangelog));
    const ProcessResult latest =
        runProcess({findProgram("dpkg-parsechangelog"), "-l", changelog, "-S", "Version"});
    EXPECT_EQ(latest.status, 0) << latest.err;
    EXPECT_EQ(latest.out, version + "\n");

    // The rendered page's last line: source and version, date, title.
    const ProcessResult footer = runShell(
        R"(gzip -dc "$1" | groff -man -Tascii -P-cbou -rLL=80n | awk 'NF { l = $0 } END { print l }')",
        {(contents_ / kInstalledManPage).string()});
    EXPECT_TRUE(footer.out.starts_with(kPackage + " " + version + " ")) << footer.out;
}

// Every tag lintian knows, pedantic and experimental ones included, is shown;
// an error or a warning fails.
TEST_F(DebianPackageTest, LintianReportsNoErrorOrWarning) {
    SKIP_WITHOUT("lintian");
    const ProcessResult r = runProcess({findProgram("lintian"), "--pedantic", "--display-info",
                                        "--display-experimental", "--tag-display-limit=0", deb_});
    std::vector<std::string> faults;
    for (const auto& line : splitLines(r.out)) {
        if (line.starts_with("E: ") || line.starts_with("W: ")) {
            faults.push_back(line);
        }
    }
    EXPECT_TRUE(faults.empty()) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

struct ElfCase {
    std::string name;
    std::vector<std::string> readelfOptions;
    std::string pattern;  // searched in readelf's output, line by line
    bool present;
    bool hardening = true;  // made by the hardening flags of a Release build
};

void PrintTo(const ElfCase& c, std::ostream* os) {
    *os << c.name;
}

class PackagedProgramTest : public DebianPackageTest,
                            public ::testing::WithParamInterface<ElfCase> {};

// The packaged program is built as the distribution builds its own: with the
// flags of dpkg-buildflags and stripped; and it carries no run path, so no
// library beside it can take the place of the gateway's settings library.
TEST_P(PackagedProgramTest, ElfHeadersShow) {
    SKIP_WITHOUT("readelf");
    const ElfCase& c = GetParam();
    if (c.hardening && !ULVO_HARDENED) {
        GTEST_SKIP() << "only Release builds are hardened";
    }
    const std::regex pattern(c.pattern);
    for (const std::string& program : {kInstalledTool, kInstalledCompanion}) {
        std::vector<std::string> argv = {findProgram("readelf")};
        argv.insert(argv.end(), c.readelfOptions.begin(), c.readelfOptions.end());
        argv.push_back((contents_ / program).string());
        const ProcessResult r = runProcess(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = splitLines(r.out);
        const bool found = std::ranges::any_of(
            lines, [&](const std::string& line) { return std::regex_search(line, pattern); });
        EXPECT_EQ(found, c.present) << program << ": " << c.pattern << " in:\n" << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hardening, PackagedProgramTest,
    ::testing::Values(
        ElfCase{"NoRunPath", {"--dynamic"}, R"(\((RUNPATH|RPATH)\))", false, false},
        ElfCase{"PositionIndependent", {"--dynamic"}, R"(\(FLAGS_1\) +Flags: .*\bPIE\b)", true},
        ElfCase{"BoundAtStart", {"--dynamic"}, R"(\(FLAGS\) .*\bBIND_NOW\b)", true},
        ElfCase{"ReadOnlyRelocations", {"--program-headers", "--wide"}, R"(^ +GNU_RELRO )", true},
        ElfCase{"FortifiedCalls", {"--dyn-syms", "--wide"}, R"( __[a-z]+_chk@)", true},
        ElfCase{"StackProtector", {"--dyn-syms", "--wide"}, R"( __stack_chk_fail@)", true},
        ElfCase{"NoSymbolTable", {"--section-headers", "--wide"}, R"( \.symtab )", false, false},
        // Compiled with -fcf-protection, but the start files of the C library
        // here carry no such note, so the linker marks no program.
        ElfCase{"NoControlFlowMarking", {"--notes", "--wide"}, R"(\b(IBT|SHSTK)\b)", false, false},
        ElfCase{
            "NoCompilerComment", {"--section-headers", "--wide"}, R"( \.comment )", false, false}),
    [](const auto& tested) { return tested.param.name; });

// The distribution's own checker. Control-flow protection is left out: the C
// library's start files on this distribution carry no such note, so no
// program linked here has it, the distribution's own neither.
TEST_F(DebianPackageTest, HardeningCheckPasses) {
    SKIP_WITHOUT("hardening-check");
    if (!ULVO_HARDENED) {
        GTEST_SKIP() << "only Release builds are hardened";
    }
    const ProcessResult r = runProcess({findProgram("hardening-check"), "--nocfprotection",
                                        (contents_ / kInstalledTool).string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string check : {"Position Independent Executable: yes", "Stack protected: yes",
                                    "Fortify Source functions: yes", "Read-only relocations: yes",
                                    "Immediate binding: yes"}) {
        EXPECT_NE(r.out.find(check), std::string::npos) << check << " in:\n" << r.out;
    }
}

// dpkg works on a root of its own with an empty database; --force-depends
// because the libraries the package depends on are not in that root.
TEST_F(DebianPackageTest, InstallingAndRemovingAddsAndTakesAwayItsFiles) {
    const std::string realStatusQuery =
        R"(dpkg-query -W -f='${Status}' norvane-ulvo-failover 2>&1)";
    const std::string realStatusBefore = runShell(realStatusQuery).out;

    TempDir root;
    fs::create_directories(root.path() / "var/lib/dpkg/info");
    fs::create_directories(root.path() / "var/lib/dpkg/updates");
    writeFile(root.path() / "var/lib/dpkg/status", "");
    const std::string dpkg = findProgram("dpkg");
    const std::vector<std::string> privateRoot = {dpkg, "--root=" + root.path().string(),
                                                  "--log=" + (root.path() / "dpkg.log").string(),
                                                  "--force-not-root"};
    auto run = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = privateRoot;
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    };
    const std::set<std::string>& installed = kInstalledFiles;

    const ProcessResult install = run({"--force-depends", "-i", deb_});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    for (const auto& file : installed) {
        EXPECT_TRUE(fs::is_regular_file(root.path() / file)) << file;
    }
    EXPECT_EQ(access((root.path() / kInstalledTool).c_str(), X_OK), 0);
    EXPECT_NE(run({"--status", kPackage}).out.find("Status: install ok installed"),
              std::string::npos);

    const ProcessResult remove = run({"--remove", kPackage});
    ASSERT_EQ(remove.status, 0) << remove.out << remove.err;
    for (const auto& file : installed) {
        EXPECT_EQ(fs::exists(root.path() / file), file == kInstalledLogrotateRule) << file;
    }
    const ProcessResult purge = run({"--purge", kPackage});
    ASSERT_EQ(purge.status, 0) << purge.out << purge.err;
    EXPECT_FALSE(fs::exists(root.path() / kInstalledLogrotateRule));
    EXPECT_FALSE(fs::exists(root.path() / "usr/share/bash-completion"))
        << "left an empty directory";

    EXPECT_EQ(runShell(realStatusQuery).out, realStatusBefore) << "the real system was touched";
}

}  // namespace

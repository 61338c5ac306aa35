/*
 * Checks how the gateway's root directory is read from a settings file, and how paths, the reverse
 * proxy settings and the lock directory follow from it. The root is kept for the whole process
 * after its first read, so a test puts its own settings file in place before it calls anything
 * that needs the root. Failures that are returned are checked in place. Those that end the process
 * run as death tests, which compare the exit status and the whole message.
 */
#include "gateway/gateway.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "diag/diag.h"
#include "dyx_io/config/config.h"
#include "tests/test-support/temp-tree.h"

namespace fs = std::filesystem;

namespace {

// The mask can only be read by setting another, so it is 0 for a moment and then put back. It
// belongs to the whole process, so no other thread may create files meanwhile.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. If stat
// fails, the zeroed status makes the result 0, next to the failure already recorded.
mode_t permissions(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The whole standard error of a dying child: the message and one newline.
std::string exactly(const std::string& message) {
    // EXPECT_EXIT searches for a regular expression anywhere in the output, so the message is
    // quoted and anchored at both ends; otherwise extra text around it would pass.
    return "^" + regexQuote(message) + "\n$";
}

struct JoinCase {
    std::vector<std::string_view> elements;
    std::string joined;
};

class JoinPathTest : public testing::TestWithParam<JoinCase> {};

// joinPath is called with a braced list, whose length is fixed when compiling, so the vector is
// spread by its size. A case with more than three elements needs a branch here, or it fails in the
// default.
std::string join(const std::vector<std::string_view>& e) {
    switch (e.size()) {
        case 1:
            return joinPath({e[0]});
        case 2:
            return joinPath({e[0], e[1]});
        case 3:
            return joinPath({e[0], e[1], e[2]});
        default:
            ADD_FAILURE() << "unexpected element count";
            return {};
    }
}

TEST_P(JoinPathTest, JoinsAndCleansLexically) {
    EXPECT_EQ(join(GetParam().elements), GetParam().joined);
}

// A ".." removes the name before it even across elements. With nothing left to remove, it stays in
// a relative path and is dropped at the root. So "a/../.." with "b" loses a to the first "..",
// keeps the second and gives "../b", while "/a/b" with "../../.." gives "/". A name that only
// starts with two dots, such as "..x", is kept.
INSTANTIATE_TEST_SUITE_P(
    Paths, JoinPathTest,
    testing::Values(
        JoinCase{{"/gw", "/conf.d"}, "/gw/conf.d"}, JoinCase{{"/gw/", "/conf.d"}, "/gw/conf.d"},
        JoinCase{{"/gw//", "var", "lock"}, "/gw/var/lock"},
        JoinCase{{"/gw/conf.d", "rp"}, "/gw/conf.d/rp"}, JoinCase{{"gw", "", "x"}, "gw/x"},
        JoinCase{{"", ""}, ""}, JoinCase{{"", "x"}, "x"}, JoinCase{{"/"}, "/"},
        JoinCase{{"/", "x"}, "/x"}, JoinCase{{"./a/./b/."}, "a/b"}, JoinCase{{"a", ".."}, "."},
        JoinCase{{"/a/b", "../../.."}, "/"}, JoinCase{{"/..", "x"}, "/x"},
        JoinCase{{"a/../..", "b"}, "../b"}, JoinCase{{"../../x", "..", "y"}, "../../y"},
        JoinCase{{"a/b/../../../c"}, "../c"},
        JoinCase{{"/gw", "var/files", "..x/.info"}, "/gw/var/files/..x/.info"},
        JoinCase{{"/gw", "conf.d/"}, "/gw/conf.d"}, JoinCase{{"/gw/conf.d", ".."}, "/gw"},
        JoinCase{{"a/b/", "../"}, "a"}, JoinCase{{"../", ".."}, "../.."}, JoinCase{{"//"}, "/"},
        JoinCase{{"/", "/"}, "/"}, JoinCase{{"//", "", "//"}, "/"},
        JoinCase{{"//gw//", "//x"}, "/gw/x"}));

// The settings file at the fixed path is replaced by one in a temporary
// directory.
class GatewayTest : public testing::Test {
  protected:
    TempDir tmp;
    std::optional<GatewaySettings> settings;

    void useRoot(const std::string& root) { settings.emplace(GatewaySettings::textForRoot(root)); }
};

TEST_F(GatewayTest, RootIsReadOnceAndKept) {
    useRoot("/first/root");
    const std::string& root = getUlvoRootDir();
    EXPECT_EQ(root, "/first/root");

    // Neither a changed nor a deleted file may matter after the first read. A second read would
    // return the new root here, and would end the process once the file is gone.
    settings->rewrite("root_dir = /second/root\n");
    EXPECT_EQ(getUlvoRootDir(), "/first/root");
    fs::remove(settings->path());
    // The same object is returned, not just an equal text, so a reference kept by a caller stays
    // good.
    EXPECT_EQ(&getUlvoRootDir(), &root);
    EXPECT_EQ(getRpConfig(), "/first/root/conf.d/rp");
}

// ---- the checks both programs make of the gateway -----------------------------

struct RpCase {
    std::string name;
    std::optional<std::string> rp;  // none: no R/conf.d/rp
    std::string error;              // empty: the node is the reverse proxy
};

void PrintTo(const RpCase& c, std::ostream* os) {
    *os << c.name;
}

class ReverseProxyTest : public GatewayTest, public testing::WithParamInterface<RpCase> {};

TEST_P(ReverseProxyTest, OnlyExactEnableValuesMakeTheReverseProxy) {
    const std::string root = tmp / "gw";
    useRoot(root);
    // The root is not there yet, and the next check finds it. The value of the root is kept, but
    // whether the directory exists is looked up on each call.
    ASSERT_FALSE(checkGatewayRoot().has_value());
    fs::create_directories(fs::path(root) / "conf.d");
    ASSERT_TRUE(checkGatewayRoot().has_value());
    if (GetParam().rp) {
        writeFile(fs::path(root) / "conf.d" / "rp", *GetParam().rp);
    }
    auto rp = readReverseProxySettings();
    if (GetParam().error.empty()) {
        ASSERT_TRUE(rp.has_value()) << rp.error().message();
        config::Close(*rp);
    } else {
        ASSERT_FALSE(rp.has_value());
        EXPECT_EQ(rp.error().message(), GetParam().error);
    }
}

// The match is exact and depends on case: yes, y and 1 are accepted, while YES is refused with the
// same message as no.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReverseProxyTest,
    testing::Values(RpCase{"Yes", "rp.enable = yes\n", ""}, RpCase{"Y", "rp.enable = y\n", ""},
                    RpCase{"One", "rp.enable = 1\n", ""},
                    RpCase{"Upper", "rp.enable = YES\n", "must be run on the ULVO reverse proxy"},
                    RpCase{"No", "rp.enable = no\n", "must be run on the ULVO reverse proxy"},
                    RpCase{"Missing", "", "must be run on the ULVO reverse proxy"},
                    RpCase{"NoFile", std::nullopt,
                           "failed to parse rp config: invalid config file: no such file or "
                           "directory"},
                    RpCase{"Malformed", "rp.enable\n",
                           "failed to parse rp config: invalid config file: invalid argument"}),
    [](const auto& tested) { return tested.param.name; });

TEST_F(GatewayTest, MissingRootIsSaidAsTheLockDirectoryDoes) {
    const std::string root = tmp / "absent";
    useRoot(root);
    const auto exists = checkGatewayRoot();
    ASSERT_FALSE(exists.has_value());
    EXPECT_EQ(exists.error().message(),
              "ulvo_root '" + root + "': stat " + root + ": no such file or directory");
    EXPECT_TRUE(exists.error().is(ENOENT));
}

TEST_F(GatewayTest, RootValueIsUsedUnchanged) {
    // The last element of this root is a single space. It is not trimmed, so the derived path has
    // a directory named by one space between its two slashes.
    useRoot(" gw root/ ");
    EXPECT_EQ(getUlvoRootDir(), " gw root/ ");
    EXPECT_EQ(getUlvoConfDir(), " gw root/ /conf.d");
}

TEST_F(GatewayTest, TrailingSlashGivesTheSameDerivedPaths) {
    const std::string root = tmp.path().string();
    for (const std::string& written : {root, root + "/", root + "//"}) {
        useRoot(written);
        EXPECT_EQ(getUlvoConfDir(), root + "/conf.d") << written;
        EXPECT_EQ(getRpConfig(), root + "/conf.d/rp") << written;
        EXPECT_EQ(createLockFile().path(), root + "/var/lock/-norvane-ulvo-failover.lock")
            << written;
    }
}

TEST_F(GatewayTest, CreatesTheLockDirectoryButNotTheLockFile) {
    useRoot(tmp.path().string());
    const Lockfile lock = createLockFile();
    const std::string lockDir = tmp / "var/lock";
    EXPECT_TRUE(fs::is_directory(lockDir));
    // mkdir takes the process mask out of the requested mode, so with a mask of 022 the 0770
    // becomes 0750. The parent var is made with the same mode.
    EXPECT_EQ(permissions(lockDir), 0770 & ~currentUmask());
    EXPECT_EQ(permissions(tmp / "var"), 0770 & ~currentUmask());
    EXPECT_FALSE(fs::exists(lock.path()));
    EXPECT_FALSE(lock.held());
}

TEST_F(GatewayTest, ExistingLockDirectoryKeepsItsPermissions) {
    fs::create_directories(tmp / "var/lock");
    // chmod is not subject to the mask, and 0711 and 0701 differ from each other and from 0770, so
    // a mode set again on an existing directory would show.
    ASSERT_EQ(::chmod((tmp / "var").c_str(), 0711), 0);
    ASSERT_EQ(::chmod((tmp / "var/lock").c_str(), 0701), 0);
    useRoot(tmp.path().string());
    createLockFile();
    EXPECT_EQ(permissions(tmp / "var"), 0711);
    EXPECT_EQ(permissions(tmp / "var/lock"), 0701);
}

TEST_F(GatewayTest, LockDirectoryThroughALinkToADirectory) {
    fs::create_directories(tmp / "elsewhere");
    fs::create_directories(tmp / "root");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "root/var");
    useRoot(tmp / "root");
    createLockFile();
    EXPECT_TRUE(fs::is_directory(tmp / "elsewhere/lock"));
}

struct SettingsDeath {
    std::string name;
    std::optional<std::string> text;  // none: no settings file
    std::string message;              // with FILE for the settings file's path
};

void PrintTo(const SettingsDeath& c, std::ostream* os) {
    *os << c.name;
}

class RootDirDeathTest : public testing::TestWithParam<SettingsDeath> {};

TEST_P(RootDirDeathTest, DiesWithStatus255) {
    TempDir tmp;
    const std::string path = tmp / "ulvo.config";
    if (GetParam().text) {
        writeFile(path, *GetParam().text);
    }
    // Both steps are needed: a root kept from an earlier test in this process would be returned
    // without reading the new path, and nothing would exit.
    setUlvoConfigPathForTesting(path);
    resetUlvoRootDirForTesting();
    std::string message = GetParam().message;
    // FILE has to occur in each message: find would otherwise return npos and replace would throw.
    // Only its first place is filled in.
    message.replace(message.find("FILE"), 4, path);
    // A death test runs its statement in a child process, so nothing it reads or keeps reaches
    // this one, and the second check starts from the same state.
    EXPECT_EXIT(getUlvoRootDir(), testing::ExitedWithCode(kExitConfig), exactly(message));
    EXPECT_EXIT(createLockFile(), testing::ExitedWithCode(kExitConfig), exactly(message));
    // The path is set for the whole process, so later tests would otherwise still look in this
    // test's temporary directory.
    setUlvoConfigPathForTesting(std::string(kUlvoConfigPath));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RootDirDeathTest,
    testing::Values(
        SettingsDeath{"Missing", std::nullopt,
                      "failed to parse ulvo config file (FILE): invalid config file: no such file "
                      "or directory"},
        SettingsDeath{"Malformed", "root_dir\n",
                      "failed to parse ulvo config file (FILE): invalid config file: invalid "
                      "argument"},
        SettingsDeath{"NoRootDir", "other = /x\n",
                      "ulvo root_dir not found in ulvo config file (FILE)"},
        SettingsDeath{"EmptyRootDir", "root_dir = \"\"\n",
                      "ulvo root_dir not found in ulvo config file (FILE)"}),
    [](const auto& p) { return p.param.name; });

// Each case lays out the tree under the temporary directory and names the root.
struct LockDirDeath {
    std::string name;
    std::function<std::string(const TempDir&)> layout;  // returns the root
    std::function<std::string(const std::string&)> message;
};

void PrintTo(const LockDirDeath& c, std::ostream* os) {
    *os << c.name;
}

class LockDirDeathTest : public testing::TestWithParam<LockDirDeath> {};

TEST_P(LockDirDeathTest, DiesWithStatus20) {
    TempDir tmp;
    const std::string root = GetParam().layout(tmp);
    GatewaySettings settings = GatewaySettings::withRoot(root);
    EXPECT_EXIT(createLockFile(), testing::ExitedWithCode(kExitGatewayRoot),
                exactly(GetParam().message(root)));
}

// Only RootMissing fails in the check of the root itself, with its stat message. In the other
// cases something exists at the root, and the failure comes from mkdir, whose message names the
// path at fault: the root, var/lock or var.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LockDirDeathTest,
    testing::Values(LockDirDeath{"RootMissing", [](const TempDir& dir) { return dir / "absent"; },
                                 [](const std::string& r) {
                                     return "ulvo_root '" + r + "': stat " + r +
                                            ": no such file or directory";
                                 }},
                    LockDirDeath{"RootIsAFile",
                                 [](const TempDir& dir) {
                                     writeFile(dir / "root", "");
                                     return dir / "root";
                                 },
                                 [](const std::string& r) {
                                     return "failed to create lock directory '" + r +
                                            "/var/lock': mkdir " + r + ": not a directory";
                                 }},
                    LockDirDeath{"LockPathIsAFile",
                                 [](const TempDir& dir) {
                                     writeFile(dir / "root/var/lock", "");
                                     return dir / "root";
                                 },
                                 [](const std::string& r) {
                                     return "failed to create lock directory '" + r +
                                            "/var/lock': mkdir " + r + "/var/lock: not a directory";
                                 }},
                    LockDirDeath{"DanglingLink",
                                 [](const TempDir& dir) {
                                     fs::create_directories(dir / "root");
                                     // mkdir fails with "file exists" on a symbolic link even when
                                     // its target is missing, so var is reported though nothing
                                     // can be reached through it.
                                     fs::create_symlink(dir / "gone", dir / "root/var");
                                     return dir / "root";
                                 },
                                 [](const std::string& r) {
                                     return "failed to create lock directory '" + r +
                                            "/var/lock': mkdir " + r + "/var: file exists";
                                 }}),
    [](const auto& p) { return p.param.name; });

}  // namespace

// The settings wrapper over the real stand-in library.
#include "dyx_io/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test-support/lock-holder.h"
#include "tests/test-support/sanitizers.h"
#include "tests/test-support/temp-dir.h"

namespace {

using namespace std::string_literals;

TEST(ConfigTest, GetStringCopiesValues) {
    TempDir dir;
    // The lines end in CRLF, and neither that nor the quotes may show up in a value. The space
    // inside root_dir is kept, and ${root_dir} is replaced by its value: "/srv/gw root/" followed
    // by "data" gives "/srv/gw root/data".
    const std::string path = dir.write("rp",
                                       "# reverse proxy\r\n"
                                       "rp.enable = 1\r\n"
                                       "rp.upstreams[6f0e3c1a-9b2d].address = \"10.0.0.7:443\"\r\n"
                                       "root_dir = /srv/gw root/\r\n"
                                       "data = ${root_dir}data\r\n");
    auto cfg = config::ParseFile(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    ASSERT_NE(cfg->set, nullptr);
    // Declared outside the block so that it can be read after scoped has closed the set.
    std::string enable;
    {
        const config::ScopedConfig scoped(*cfg);
        EXPECT_EQ(config::GetString(scoped.get(), "rp.upstreams[6f0e3c1a-9b2d].address"),
                  "10.0.0.7:443");
        EXPECT_EQ(config::GetString(scoped.get(), "root_dir"), "/srv/gw root/");
        EXPECT_EQ(config::GetString(scoped.get(), "data"), "/srv/gw root/data");
        enable = config::GetString(scoped.get(), "rp.enable").value();
    }
    // The copy outlives the set.
    EXPECT_EQ(enable, "1");
}

// Views are taken before later lookups and a merge and read after them.
TEST(ConfigTest, ViewStaysValidUntilClose) {
    TempDir dir;
    // The expanded value is long so that its text needs memory of its own, which makes a view into
    // a released buffer more likely to show.
    auto cfg = config::ParseFile(dir.write("a",
                                           "plain = 1\n"
                                           "long = ${plain}-long-enough-to-allocate\n"));
    ASSERT_TRUE(cfg);
    const config::ScopedConfig scoped(*cfg);
    const auto plain = config::GetStringView(scoped.get(), "plain");
    const auto expanded = config::GetStringView(scoped.get(), "long");
    ASSERT_TRUE(plain && expanded);
    EXPECT_FALSE(config::GetStringView(scoped.get(), "missing"));
    // The merge changes plain, and with it what ${plain} yields. A new lookup gives the "2" text
    // while both older views must still read "1", so the library may not reuse or free their
    // memory before the set is closed.
    ASSERT_TRUE(config::MergeFile(scoped.get(), dir.write("b", "plain = 2\n")));
    EXPECT_EQ(config::GetStringView(scoped.get(), "long"), "2-long-enough-to-allocate");
    EXPECT_EQ(*plain, "1");
    EXPECT_EQ(*expanded, "1-long-enough-to-allocate");
}

// An empty value is a successful lookup, distinct from a missing key, whether nothing follows the
// equals sign or just a pair of quotes.
TEST(ConfigTest, EmptyValueIsEmptyTextWithoutError) {
    TempDir dir;
    auto cfg = config::ParseFile(dir.write("f", "failover =\nquoted = \"\"\n"));
    ASSERT_TRUE(cfg);
    const config::ScopedConfig scoped(*cfg);
    EXPECT_EQ(config::GetString(scoped.get(), "failover"), "");
    EXPECT_EQ(config::GetString(scoped.get(), "quoted"), "");
}

// The key "loop" exists but refers to itself, so it cannot be expanded. It reports the same error
// as a key that is absent.
TEST(ConfigTest, FailedLookupWrapsSettingNotFoundAndKeepsSetUsable) {
    TempDir dir;
    auto cfg = config::ParseFile(dir.write("f", "a = 1\nloop = ${loop}\n"));
    ASSERT_TRUE(cfg);
    const config::ScopedConfig scoped(*cfg);
    for (const std::string key : {"rp.home-dc-uid", "loop"}) {
        const auto value = config::GetString(scoped.get(), key);
        ASSERT_FALSE(value) << key;
        EXPECT_EQ(value.error().message(),
                  " key '" + key + "' is not found in config: setting not found");
        // Compares the kind of error, which survives the wrapping with the key name. The errno
        // stays 0 because no system error is involved.
        EXPECT_TRUE(value.error().is(config::ErrSettingNotFound));
        EXPECT_EQ(value.error().sysErrno(), 0);
    }
    // A lookup that failed must not spoil later ones on the same set.
    EXPECT_EQ(config::GetString(scoped.get(), "a"), "1");
    EXPECT_EQ(config::ErrSettingNotFound.message(), "setting not found");
}

struct ParseErrorCase {
    std::string name;
    std::string file;  // relative to the temporary directory
    int errnum;
    std::string message;
};

class ParseErrorTest : public testing::TestWithParam<ParseErrorCase> {};

// All the files are set up for every case, and c.file picks which one is parsed; "missing" is
// simply never created. The error must carry the errno as well as its text.
TEST_P(ParseErrorTest, ReportsInvalidConfigFileWithSystemText) {
    const ParseErrorCase& c = GetParam();
    TempDir dir;
    // The first line is valid, so the failure comes from the second, which has no equals sign. A
    // syntax error is reported as EINVAL.
    dir.write("bad", "a = 1\nno equals sign\n");
    std::filesystem::create_directory(dir / "dir");
    const auto cfg = config::ParseFile(dir / c.file);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.message);
    EXPECT_TRUE(cfg.error().is(c.errnum));
    EXPECT_EQ(cfg.error().sysErrno(), c.errnum);
}

INSTANTIATE_TEST_SUITE_P(
    Config, ParseErrorTest,
    testing::Values(
        ParseErrorCase{"Missing", "missing", ENOENT,
                       "invalid config file: no such file or directory"},
        ParseErrorCase{"Directory", "dir", EISDIR, "invalid config file: is a directory"},
        ParseErrorCase{"BadLine", "bad", EINVAL, "invalid config file: invalid argument"}),
    [](const testing::TestParamInfo<ParseErrorCase>& param) { return param.param.name; });

TEST(ConfigTest, WriteLockedFileIsBusyUntilReleased) {
    TempDir dir;
    const std::string path = dir.write(".info", "failover = 1\n");
    {
        // The block limits the lock's life: the parse inside must fail with EBUSY, and the one
        // after it must succeed on the same path.
        const LockHolder writer(path, F_WRLCK);
        const auto busy = config::ParseFile(path);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message(), "invalid config file: device or resource busy");
        EXPECT_TRUE(busy.error().is(EBUSY));
    }
    auto cfg = config::ParseFile(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    const config::ScopedConfig scoped(*cfg);
    EXPECT_EQ(config::GetString(scoped.get(), "failover"), "1");
}

TEST(ConfigTest, ReadLockedFileIsNotBusy) {
    TempDir dir;
    const std::string path = dir.write(".info", "failover = 0\n");
    // Held until the test ends, so parsing and lookup both happen while another reader has the
    // file locked. Read locks can be shared, which is why this is not busy.
    const LockHolder reader(path, F_RDLCK);
    auto cfg = config::ParseFile(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    const config::ScopedConfig scoped(*cfg);
    EXPECT_EQ(config::GetString(scoped.get(), "failover"), "0");
}

TEST(ConfigTest, MergeFileAddsToSetAndFailedMergeChangesNothing) {
    TempDir dir;
    auto cfg = config::ParseFile(dir.write("base", "a = 1\nb = 1\n"));
    ASSERT_TRUE(cfg);
    const config::ScopedConfig scoped(*cfg);
    // The first line would set a to 2 and the second has an empty key. Since a still reads 1
    // afterwards, a merge must apply the whole file or nothing.
    const auto failed = config::MergeFile(scoped.get(), dir.write("bad", "a = 2\n=3\n"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(EINVAL));
    EXPECT_EQ(config::GetString(scoped.get(), "a"), "1");
    // A good merge replaces a, adds c and leaves b, which the second file does not mention.
    ASSERT_TRUE(config::MergeFile(scoped.get(), dir.write("more", "a = 2\nc = 3\n")));
    EXPECT_EQ(config::GetString(scoped.get(), "a"), "2");
    EXPECT_EQ(config::GetString(scoped.get(), "b"), "1");
    EXPECT_EQ(config::GetString(scoped.get(), "c"), "3");
}

TEST(ConfigTest, PathAndKeyReachLibraryCutAtNul) {
    TempDir dir;
    const std::string path = dir.write("rp", "rp.enable = 1\n");
    // The s suffix keeps the characters after the NUL in the string; a plain literal would append
    // nothing. The library takes C strings, so it opens "rp", and the key below is likewise cut to
    // "rp.enable".
    auto cfg = config::ParseFile(path + "\0.missing"s);
    ASSERT_TRUE(cfg) << cfg.error().message();
    const config::ScopedConfig scoped(*cfg);
    EXPECT_EQ(config::GetString(scoped.get(), "rp.enable\0.other"s), "1");
    const auto missing = config::GetString(scoped.get(), "nope\0rp.enable"s);
    ASSERT_FALSE(missing);
    // The message shows the key as it was looked up, without the part behind the NUL.
    EXPECT_EQ(missing.error().message(), " key 'nope' is not found in config: setting not found");
}

// Under AddressSanitizer, LeakSanitizer reports a set left behind at exit;
// without it, the heap in use must not grow with the number of failures.
TEST(ConfigTest, FailedParseLeavesNothingAllocated) {
    TempDir dir;
    const std::string bad = dir.write("bad", "a = 1\nb\n");
    const std::string busy = dir.write("busy", "a = 1\n");
    // Stays locked for the whole test, so each round covers two failures: a syntax error and a
    // busy file.
    const LockHolder writer(busy, F_WRLCK);
    // An ASSERT leaves just the function it is in, here the lambda, which must return void for
    // that to compile.
    const auto parseFailures = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_FALSE(config::ParseFile(bad));
            ASSERT_FALSE(config::ParseFile(busy));
        }
    };
    parseFailures(100);  // warms up the allocator's caches
    const std::size_t before = ::mallinfo2().uordblks;
    // Over 10000 rounds, a leak of 7 bytes per round would already pass the 65536 bytes of slack
    // allowed below. AddressSanitizer replaces the allocator, so there the heap figure is not
    // compared and fewer rounds are enough.
    parseFailures(kUnderAddressSanitizer ? 100 : 10000);
    if (!kUnderAddressSanitizer) {
        EXPECT_LT(::mallinfo2().uordblks, before + 64 * 1024);
    }
}

}  // namespace

#include "gateway/lockfile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test-support/temp-tree.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// What TryLock reported of its busy attempts.
struct LockBusyReport {
    std::string path;
    long holder = 0;
    int attempt = 0;
    int attempts = 0;
    bool operator==(const LockBusyReport&) const = default;
};

void PrintTo(const LockBusyReport& r, std::ostream* os) {
    *os << r.path << " held by " << r.holder << ", attempt " << r.attempt << " of " << r.attempts;
}

struct LockBusyRecorder {
    std::vector<LockBusyReport> reports;
    LockBusyFn fn() {
        return [this](std::string_view path, long holder, int attempt, int attempts) {
            reports.push_back({std::string(path), holder, attempt, attempts});
        };
    }
};

class LockfileTest : public testing::Test {
  protected:
    TempDir tmp;
    const std::string path = tmp / "-norvane-ulvo-failover.lock";
    Lockfile lock{path};
    SleepRecorder sleeper;
    LockBusyRecorder busy;
};

// Whether another process can take the lock at this moment.
bool lockableElsewhere(const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        Lockfile other(path);
        const auto got = other.TryLock(1, [](milliseconds) {});
        ::_exit(got && *got ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(LockfileTest, NoAttemptsTouchesNothing) {
    for (const int attempts : {0, -1}) {
        const auto got = lock.TryLock(attempts, sleeper.fn());
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_FALSE(*got);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(sleeper.waits.empty());
    EXPECT_TRUE(lock.Unlock().has_value());
}

TEST_F(LockfileTest, HoldsTheLockUntilUnlockAndKeepsTheFile) {
    writeFile(path, "left by someone\n");
    const auto got = lock.TryLock(60, sleeper.fn());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(*got);
    EXPECT_TRUE(sleeper.waits.empty());
    EXPECT_FALSE(lockableElsewhere(path));

    EXPECT_TRUE(lock.Unlock().has_value());
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(lock.Unlock().has_value());
    EXPECT_EQ(readFile(path), "left by someone\n");
    EXPECT_TRUE(lockableElsewhere(path));
}

TEST_F(LockfileTest, CreatesAnEmptyFileWithOwnerOnlyPermissions) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_TRUE(lock.TryLock(1, sleeper.fn()).value_or(false));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600 & ~mask);
    EXPECT_EQ(status.st_size, 0);
}

TEST_F(LockfileTest, TryingAgainWhileHeldKeepsTheLock) {
    ASSERT_TRUE(lock.TryLock(1, sleeper.fn()).value_or(false));
    // A second descriptor closed in this process would drop the lock.
    ASSERT_TRUE(lock.TryLock(1, sleeper.fn()).value_or(false));
    EXPECT_FALSE(lockableElsewhere(path));
}

// The lock belongs to the open lock file: other descriptors of the same file
// that the process opens and closes (a state file or list file that is a link
// to the lock file, read under a read lock of its own) leave it in place.
TEST_F(LockfileTest, ClosingOtherDescriptorsOfTheFileKeepsTheLock) {
    ASSERT_TRUE(lock.TryLock(1, sleeper.fn()).value_or(false));
    const std::string hardLink = tmp / "hard-link";
    const std::string symbolicLink = tmp / "symbolic-link";
    fs::create_hard_link(path, hardLink);
    fs::create_symlink(path, symbolicLink);
    for (const std::string& name : {path, hardLink, symbolicLink}) {
        SCOPED_TRACE(name);
        UniqueFd other(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(other.valid());
        struct flock read {};
        read.l_type = F_RDLCK;
        read.l_whence = SEEK_SET;
        EXPECT_NE(::fcntl(other.get(), F_SETLK, &read), 0) << "a read lock beside the run's";
        EXPECT_EQ(other.close(), 0);
        EXPECT_FALSE(lockableElsewhere(path));
    }
}

// Another process asking who holds the lock learns this process's id, although
// the lock names no process.
TEST_F(LockfileTest, AnotherProcessIsToldWhoHoldsIt) {
    EXPECT_EQ(findWriteLockHolder(UniqueFd(::open(tmp.path().c_str(), O_RDONLY)).get(), path)
                  .value_or(std::nullopt),
              std::nullopt);
    ASSERT_TRUE(lock.TryLock(1, sleeper.fn()).value_or(false));
    const pid_t holder = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const auto found = findWriteLockHolder(file.get(), path);
        ::_exit(found && *found == holder ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A symbolic link at the lock path is not followed: nothing is created, opened
// or locked where it points. A lock directory that is a link stays usable.
TEST_F(LockfileTest, LinkAtTheLockPathIsRefusedWithoutWaiting) {
    const std::string target = tmp / "elsewhere";
    for (const bool targetExists : {false, true}) {
        SCOPED_TRACE(targetExists ? "to an existing file" : "dangling");
        fs::remove(path);
        fs::remove(target);
        if (targetExists) {
            writeFile(target, "someone's file\n");
        }
        fs::create_symlink(target, path);
        const auto got = lock.TryLock(60, sleeper.fn());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), "open " + path + ": a symbolic link, not followed");
        EXPECT_TRUE(got.error().is(ELOOP));
        EXPECT_TRUE(sleeper.waits.empty());
        EXPECT_EQ(fs::exists(target), targetExists);
        if (targetExists) {
            EXPECT_EQ(readFile(target), "someone's file\n");
            EXPECT_TRUE(lockableElsewhere(target));
        }
    }

    fs::create_directory(tmp / "run-lock");
    fs::create_directory_symlink(tmp / "run-lock", tmp / "lock");
    Lockfile throughLinkedDirectory(tmp / "lock/-norvane-ulvo-failover.lock");
    EXPECT_TRUE(throughLinkedDirectory.TryLock(1, sleeper.fn()).value_or(false));
    EXPECT_TRUE(fs::is_regular_file(tmp / "run-lock/-norvane-ulvo-failover.lock"));
}

TEST_F(LockfileTest, OpenFailureIsReturnedAtOnce) {
    Lockfile nowhere(tmp / "absent/lock");
    const auto got = nowhere.TryLock(5, sleeper.fn());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "open " + nowhere.path() + ": no such file or directory");
    EXPECT_TRUE(got.error().is(ENOENT));
    EXPECT_TRUE(sleeper.waits.empty());
}

TEST_F(LockfileTest, WaitsForAnotherProcessThenTakesTheLockItLeavesByDying) {
    LockHolder holder(path);
    const auto got = lock.TryLock(3, sleeper.fn(), seconds(1), busy.fn());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(*got);
    EXPECT_EQ(sleeper.waits, (std::vector<milliseconds>{seconds(1), seconds(1), seconds(1)}));
    EXPECT_FALSE(lock.held());
    // Each busy attempt is reported, with who holds the lock (for an operator
    // at a terminal).
    ASSERT_EQ(busy.reports.size(), 3U);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(busy.reports[attempt - 1].attempt, attempt);
    }
    EXPECT_EQ(busy.reports.back(), (LockBusyReport{path, holder.pid(), 3, 3}));

    holder.kill();
    sleeper.waits.clear();
    busy.reports.clear();
    Lockfile next(path);
    const auto taken = next.TryLock(60, sleeper.fn(), seconds(1), busy.fn());
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_TRUE(*taken);
    EXPECT_TRUE(sleeper.waits.empty());
    EXPECT_TRUE(busy.reports.empty());
}

TEST_F(LockfileTest, TakesTheLockOnceTheHolderLetsGo) {
    LockHolder holder(path);
    std::vector<milliseconds> waits;
    const auto got = lock.TryLock(
        60,
        [&](milliseconds d) {
            waits.push_back(d);
            if (waits.size() == 2) {
                holder.release();
            }
        },
        milliseconds(7));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(*got);
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(7), milliseconds(7)}));
}

// The failures below are injected into the kernel's answers with seccomp, in a
// child process of their own; the child's exit status tells the outcome.

[[noreturn]] void exitWith(bool ok, const std::string& why) {
    if (!ok) {
        // The exit status tells the outcome even when the reason cannot be written.
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, why.data(), why.size());
    }
    ::_exit(ok ? 0 : 1);
}

using LockfileInjectedDeathTest = LockfileTest;

TEST_F(LockfileInjectedDeathTest, LockHeldReportedAsEaccesIsBusy) {
    EXPECT_EXIT(
        {
            failFcntlCommand(F_OFD_SETLK, EACCES);
            const auto got = lock.TryLock(2, sleeper.fn());
            exitWith(got && !*got && sleeper.waits.size() == 2 && !lock.held(),
                     got ? "not busy" : got.error().message());
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(LockfileInjectedDeathTest, OtherLockRefusalIsAnErrorNotAcquired) {
    EXPECT_EXIT(
        {
            failFcntlCommand(F_OFD_SETLK, ENOLCK);
            const auto got = lock.TryLock(5, sleeper.fn());
            const std::string expected = "fcntl " + path + ": no locks available";
            exitWith(!got && got.error().message() == expected && got.error().is(ENOLCK) &&
                         sleeper.waits.empty() && !lock.held(),
                     got ? "no error" : got.error().message());
        },
        testing::ExitedWithCode(0), "");
}

// How the lock file is opened: write-only, created, no link followed, never waiting.
constexpr int kLockOpenFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

TEST_F(LockfileInjectedDeathTest, OpenRefusedAsBusyIsWaitedOut) {
    // EAGAIN: a lease held elsewhere, which a waiting open would wait out.
    for (const int refusal : {EBUSY, EAGAIN}) {
        EXPECT_EXIT(
            {
                failOpenWithFlags(kLockOpenFlags, refusal);
                const auto got = lock.TryLock(3, sleeper.fn(), seconds(1), busy.fn());
                const bool reported =
                    !busy.reports.empty() && busy.reports.back() == (LockBusyReport{path, 0, 3, 3});
                exitWith(got && !*got && sleeper.waits.size() == 3 && reported,
                         got ? "not busy, or not reported as busy" : got.error().message());
            },
            testing::ExitedWithCode(0), "")
            << refusal;
    }
}

TEST_F(LockfileInjectedDeathTest, OpenRefusedOtherwiseIsAnError) {
    EXPECT_EXIT(
        {
            failOpenWithFlags(kLockOpenFlags, EROFS);
            const auto got = lock.TryLock(3, sleeper.fn());
            exitWith(!got && got.error().message() == "open " + path + ": read-only file system" &&
                         sleeper.waits.empty(),
                     got ? "no error" : got.error().message());
        },
        testing::ExitedWithCode(0), "");
}

// What is not a regular file is refused at once: a FIFO would block a
// write-only open until a reader came, and a device or socket is no lock file.
struct NotRegularCase {
    std::string name;
    // Makes the object at path; may return a descriptor to keep open meanwhile.
    std::function<UniqueFd(const std::string& path)> make;
};

void PrintTo(const NotRegularCase& c, std::ostream* os) {
    *os << c.name;
}

class LockfileNotRegularTest : public LockfileTest,
                               public testing::WithParamInterface<NotRegularCase> {};

TEST_P(LockfileNotRegularTest, IsRefusedWithoutWaiting) {
    const UniqueFd kept = GetParam().make(path);
    const auto got = lock.TryLock(60, sleeper.fn());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "open " + path + ": not a regular file");
    EXPECT_TRUE(sleeper.waits.empty());
    EXPECT_FALSE(lock.held());
}

UniqueFd makeFifo(const std::string& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return UniqueFd();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LockfileNotRegularTest,
    testing::Values(NotRegularCase{"FifoWithoutReader", makeFifo},
                    NotRegularCase{"FifoWithReader",
                                   [](const std::string& path) {
                                       makeFifo(path);
                                       return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
                                   }},
                    NotRegularCase{
                        "Device",
                        [](const std::string& path) {
                            // The null device's numbers: opening it does nothing.
                            EXPECT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
                            return UniqueFd();
                        }},
                    NotRegularCase{"Socket",
                                   [](const std::string& path) {
                                       UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
                                       sockaddr_un address{};
                                       address.sun_family = AF_UNIX;
                                       path.copy(address.sun_path, sizeof address.sun_path - 1);
                                       EXPECT_EQ(
                                           ::bind(sock.get(), reinterpret_cast<sockaddr*>(&address),
                                                  sizeof address),
                                           0);
                                       return sock;
                                   }}),
    [](const auto& tc) { return tc.param.name; });

}  // namespace

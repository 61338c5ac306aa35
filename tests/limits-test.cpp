// The shipped binary where the machine is against it: standard streams closed
// or read by nobody, directories it may enter but not list, files that are not
// regular files, a settings library that reports a missing include, and too
// few descriptors or too little memory. No run may lose output into a file of
// its own, hang, leave accounts out without a word, or die by a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique-fd.h"
#include "sim/answer-wire.h"
#include "tests/test-support/build-paths.h"
#include "tests/test-support/lock-holder.h"
#include "tests/test-support/sanitizers.h"
#include "tests/test-support/tool-run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tool_run::kFailoverPath;
using tool_run::ToolRun;
using tool_run::writeFile;

namespace {

const std::vector<std::string> kSingleA = {"--failover", "--account", "a"};
const std::string kDone = "\nOperation completed successfully\n";

// What a standard stream of the run is connected to.
enum class Stream {
    kCaptured,    // a pipe the test reads
    kClosed,      // no descriptor at all, as after 1>&- or 2>&-
    kReaderGone,  // a pipe whose reading end is closed before the run starts
};

struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // replaces the environment when not empty
    Stream out = Stream::kCaptured;
    Stream err = Stream::kCaptured;
    // The run is killed once this has passed (status 128 + SIGKILL).
    std::chrono::milliseconds limit = 60s;
    // Called with the running child's pid; may act on it while it runs.
    std::function<void(pid_t)> meanwhile;
};

struct Outcome {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    std::chrono::milliseconds took{};
    bool coreDumped = false;  // ended by a signal that wrote a core
};

// The reading end of a new pipe (or -1) and the end the child writes to.
std::pair<int, int> streamEnds(Stream stream) {
    if (stream == Stream::kClosed) {
        return {-1, -1};
    }
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    if (stream == Stream::kReaderGone) {
        close(ends[0]);
        return {-1, ends[1]};
    }
    return {ends[0], ends[1]};
}

Outcome launch(const Launch& l) {
    std::vector<char*> args;
    for (const auto& a : l.argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : l.env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const auto [outRead, outWrite] = streamEnds(l.out);
    const auto [errRead, errWrite] = streamEnds(l.err);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // As a shell starts it: the simulator in this process ignores SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        for (const auto& [fd, end] :
             {std::pair{STDOUT_FILENO, outWrite}, {STDERR_FILENO, errWrite}}) {
            if (end < 0) {
                close(fd);
            } else {
                dup2(end, fd);
            }
        }
        // Nothing of this process but the three streams: a descriptor the
        // simulator's threads hold open would count against the tests' limits.
        close_range(STDERR_FILENO + 1, ~0U, 0);
        if (l.env.empty()) {
            execv(args[0], args.data());
        } else {
            execve(args[0], args.data(), envp.data());
        }
        _exit(127);
    }
    for (const int end : {outWrite, errWrite}) {
        if (end >= 0) {
            close(end);
        }
    }
    if (l.meanwhile) {
        l.meanwhile(pid);
    }
    Outcome o;
    std::vector<pollfd> fds;
    std::vector<std::string*> sinks;
    for (const auto& [fd, sink] : {std::pair{outRead, &o.out}, {errRead, &o.err}}) {
        if (fd >= 0) {
            fds.push_back({fd, POLLIN, 0});
            sinks.push_back(sink);
        }
    }
    const auto deadline = started + l.limit;
    bool killed = false;
    std::size_t open = fds.size();
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (poll(fds.data(), fds.size(), killed ? -1 : static_cast<int>(left.count())) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (done == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
            continue;
        }
        // Both streams closed early: the run goes on without them.
        std::this_thread::sleep_for(10ms);
    }
    o.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.coreDumped = WIFSIGNALED(status) && WCOREDUMP(status);
    return o;
}

// The system call the process is in ("230" is clock_nanosleep), or "".
std::string currentSyscall(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    in >> number;
    return number;
}

fs::path lockPath(const ToolRun& gw) {
    return gw.root() / "var/lock/-norvane-ulvo-failover.lock";
}

std::vector<std::string> batchBodies(ToolRun& gw) {
    std::vector<std::string> bodies;
    for (const auto& request : gw.sm().requestsTo(kFailoverPath)) {
        bodies.push_back(request.body);
    }
    return bodies;
}

// Sanitizer builds reserve terabytes of address space and open files of their
// own when they report, so they cannot run under these limits.
#define SKIP_UNDER_SANITIZERS()                                              \
    do {                                                                     \
        if (kUnderAddressSanitizer) {                                        \
            GTEST_SKIP() << "a sanitizer build cannot run under this limit"; \
        }                                                                    \
    } while (false)

class LimitsTest : public tool_run::ToolRunTest {
  protected:
    // The tool with the connection options and args, behind prefix (a
    // command that execs what follows it, such as prlimit or setpriv).
    Launch toolLaunch(const std::vector<std::string>& args,
                      const std::vector<std::string>& prefix = {}) {
        Launch l;
        l.argv = prefix;
        const auto command = tool().command(tool().withLogin(args));
        l.argv.insert(l.argv.end(), command.begin(), command.end());
        return l;
    }
};

// --- Standard streams closed, or read by nobody -------------------------------

struct StreamCase {
    std::string name;
    std::vector<std::string> args;
    Stream out;
    Stream err;
    int status;
    std::string out_;  // standard output, when captured
    std::string err_;  // standard error, when captured
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamTest : public LimitsTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, RunEndsAsUsualAndTheLockFileStaysEmpty) {
    const StreamCase& c = GetParam();
    tool().addAccount("b", false);
    tool().addAccount("c", false);
    Launch l = toolLaunch(c.args);
    l.out = c.out;
    l.err = c.err;
    const Outcome o = launch(l);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, c.out_);
    EXPECT_EQ(o.err, c.err_);
    EXPECT_EQ(fs::file_size(lockPath(tool())), 0u);
    if (c.status == 0) {
        // Every batch arrived, however early the output went nowhere.
        EXPECT_EQ(batchBodies(tool()),
                  (std::vector<std::string>{R"({"account_ids":["a"]})", R"({"account_ids":["b"]})",
                                            R"({"account_ids":["c"]})"}));
    }
}

const std::vector<std::string> kThreeBatches = {"--failover", "--upstream-uuid",
                                                tool_run::kUpstream, "--batch-size", "1"};
const std::vector<std::string> kThreeBatchesTraced = {
    "-V", "--failover", "--upstream-uuid", tool_run::kUpstream, "--batch-size", "1"};

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamTest,
    ::testing::Values(
        StreamCase{"OutputClosed", kThreeBatches, Stream::kClosed, Stream::kCaptured, 0, "", ""},
        StreamCase{"ErrorClosedWhileTracing", kThreeBatchesTraced, Stream::kCaptured,
                   Stream::kClosed, 0,
                   "Found 3 accounts from upstream: " + tool_run::kUpstream + "\n" + kDone, ""},
        StreamCase{"ErrorClosedOnAFailure",
                   {"--failover", "--account", "nobody"},
                   Stream::kCaptured,
                   Stream::kClosed,
                   255,
                   "",
                   ""},
        StreamCase{"OutputReaderGoneBeforeTheFinalLine", kThreeBatches, Stream::kReaderGone,
                   Stream::kCaptured, 0, "", ""},
        StreamCase{"TraceReaderGoneBeforeTheSecondBatch", kThreeBatchesTraced, Stream::kCaptured,
                   Stream::kReaderGone, 0,
                   "Found 3 accounts from upstream: " + tool_run::kUpstream + "\n" + kDone, ""}),
    [](const auto& tc) { return tc.param.name; });

// --- Directories that may be entered but not listed ---------------------------

// The bounding set without the capabilities that read any directory, so that
// the tool, though run by root, is refused what permission bits refuse.
const std::vector<std::string> kWithoutDacCapabilities = {
    "/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};

TEST_F(LimitsTest, DirectoryThatCannotBeListedHoldsNoAccount) {
    // "z" may be entered (its .info is readable) but not listed.
    tool().addAccount("z", false);
    const fs::path z = tool().root() / "var/files/z";
    ASSERT_EQ(chown(z.c_str(), 65534, 65534), 0);
    fs::permissions(z, fs::perms(0711));
    for (const bool privileged : {false, true}) {
        SCOPED_TRACE(privileged ? "with every capability" : "without the DAC capabilities");
        tool().sm().clearRequests();
        const auto args =
            std::vector<std::string>{"-V", "--failover", "--upstream-uuid", tool_run::kUpstream};
        const Outcome o = launch(
            toolLaunch(args, privileged ? std::vector<std::string>{} : kWithoutDacCapabilities));
        EXPECT_EQ(o.status, 0) << o.err;
        if (privileged) {
            EXPECT_EQ(batchBodies(tool()),
                      (std::vector<std::string>{R"({"account_ids":["a","z"]})"}));
            continue;
        }
        EXPECT_TRUE(o.out.starts_with("Found 1 accounts from upstream: ")) << o.out;
        EXPECT_EQ(batchBodies(tool()), (std::vector<std::string>{R"({"account_ids":["a"]})"}));
        EXPECT_NE(o.err.find("skipping account 'z': open " + z.string() + ": permission denied\n"),
                  std::string::npos)
            << o.err;
    }
}

// --- A state file that exists, reported missing by the settings library -----

TEST_F(LimitsTest, StateFileThatExistsIsNotReportedMissing) {
    // The library stands in for one that reports ENOENT for a file whose
    // include is missing.
    writeFile(tool().root() / "var/files/a/.info",
              "#include /nonexistent/defaults\nrp.home-dc-uid = " + tool_run::kUpstream +
                  "\nfailover = 0\n");
    const std::string preload =
        "LD_PRELOAD=" + build_paths::library(ULVO_INCLUDE_SHIM_FILE).string();
    Launch l = toolLaunch(kSingleA);
    l.env = {preload, "ASAN_OPTIONS=verify_asan_link_order=0"};
    const Outcome o = launch(l);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "account 'a': failed to parse .info file: invalid config file: no such file or "
              "directory\n");
    // A missing state file is still told as such under the same library.
    l = toolLaunch({"--failover", "--account", "nobody"});
    l.env = {preload, "ASAN_OPTIONS=verify_asan_link_order=0"};
    EXPECT_EQ(launch(l).err, "account 'nobody': account directory or .info file does not exist\n");
}

// --- Files that are not regular files -----------------------------------------

struct FifoCase {
    std::string name;
    std::string fifo;  // under the gateway root
    std::vector<std::string> args;
    int status;
    std::string err;  // "%ROOT%" stands for the gateway root
};

void PrintTo(const FifoCase& c, std::ostream* os) {
    *os << c.name;
}

class FifoTest : public LimitsTest, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(FifoTest, IsRefusedAtOnce) {
    const FifoCase& c = GetParam();
    const fs::path fifo = tool().root() / c.fifo;
    fs::remove_all(fifo);
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args = c.args;
    for (auto& arg : args) {
        if (arg.starts_with("%ROOT%")) {
            arg.replace(0, 6, tool().root().string());
        }
    }
    Launch l = toolLaunch(args);
    l.limit = 10s;
    const Outcome o = launch(l);
    std::string err = c.err;
    for (auto at = err.find("%ROOT%"); at != std::string::npos; at = err.find("%ROOT%")) {
        err.replace(at, 6, tool().root().string());
    }
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.err, err);
    // Not even one wait: a FIFO taken for a busy lock would cost a minute.
    EXPECT_LT(o.took, 5s);
    EXPECT_TRUE(tool().sm().requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fifos, FifoTest,
    ::testing::Values(
        FifoCase{"AtTheLockPath", "var/lock/-norvane-ulvo-failover.lock", kSingleA, 80,
                 "error during file '%ROOT%/var/lock/-norvane-ulvo-failover.lock' locking: open "
                 "%ROOT%/var/lock/-norvane-ulvo-failover.lock: not a regular file\n"},
        FifoCase{"AsTheReverseProxySettings", "conf.d/rp", kSingleA, 255,
                 "failed to parse rp config: invalid config file: invalid argument\n"},
        FifoCase{"AsTheStateFile", "var/files/a/.info", kSingleA, 255,
                 "account 'a': failed to parse .info file: invalid config file: invalid "
                 "argument\n"},
        // Nobody writes to it: it reads as an empty list, and the lock is let go.
        FifoCase{"AsTheListFileWithoutWriter",
                 "list",
                 {"--failover", "--in", "%ROOT%/list"},
                 255,
                 "no valid accounts found to process\n"}),
    [](const auto& tc) { return tc.param.name; });

// A list given as a shell's process substitution: its writer holds the pipe
// before the run opens it, and the run reads what it writes.
TEST_F(LimitsTest, ListFromAProcessSubstitutionIsRead) {
    tool().addAccount("b", false);
    std::string command;
    for (const std::string& arg : tool().command(tool().withLogin({"--failover", "--in"}))) {
        command += "'" + arg + "' ";
    }
    Launch l;
    l.argv = {"/bin/bash", "-c", command + "<(sleep 0.2; printf 'a\\nb\\n')"};
    l.limit = 20s;
    const Outcome o = launch(l);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with("Read 2 accounts from file: /dev/fd/")) << o.out;
    EXPECT_EQ(batchBodies(tool()), (std::vector<std::string>{R"({"account_ids":["a","b"]})"}));
}

// --- A symbolic link at the lock path ------------------------------------------

struct LockLinkCase {
    std::string name;
    // Makes what the link points to, under dir; returns its path.
    std::function<fs::path(const fs::path& dir)> target;
};

void PrintTo(const LockLinkCase& c, std::ostream* os) {
    *os << c.name;
}

class LockLinkTest : public LimitsTest, public ::testing::WithParamInterface<LockLinkCase> {};

// The link is refused: nothing is created where it points, and what is there
// is never opened (inotify would see an open of it).
TEST_P(LockLinkTest, EndsWith80AndTouchesNothingOutside) {
    const fs::path outside = tool().dir() / "outside";
    fs::create_directories(outside);
    const fs::path target = GetParam().target(outside);
    const fs::path link = lockPath(tool());
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    const UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    const bool exists = fs::exists(fs::symlink_status(target));
    if (exists) {
        ASSERT_GE(inotify_add_watch(watch.get(), target.c_str(), IN_OPEN), 0);
    }
    const Outcome o = launch(toolLaunch(kSingleA));
    EXPECT_EQ(o.status, 80);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "error during file '" + link.string() + "' locking: open " + link.string() +
                         ": a symbolic link, not followed\n");
    EXPECT_LT(o.took, 5s);
    EXPECT_EQ(fs::exists(fs::symlink_status(target)), exists) << "created where the link points";
    char events[4096];
    EXPECT_LT(read(watch.get(), events, sizeof events), 0) << "opened where the link points";
    EXPECT_TRUE(tool().sm().requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, LockLinkTest,
    ::testing::Values(LockLinkCase{"Dangling", [](const fs::path& dir) { return dir / "created"; }},
                      LockLinkCase{"ExistingFile",
                                   [](const fs::path& dir) {
                                       writeFile(dir / "file", "someone's\n");
                                       return dir / "file";
                                   }},
                      LockLinkCase{"Device",
                                   [](const fs::path& dir) {
                                       // The null device's numbers, on an inode of its own.
                                       EXPECT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0600,
                                                       makedev(1, 3)),
                                                 0);
                                       return dir / "null";
                                   }}),
    [](const auto& tc) { return tc.param.name; });

TEST_F(LimitsTest, LockDirectoryThatIsALinkIsUsed) {
    const fs::path runLock = tool().dir() / "run-lock";
    fs::create_directories(runLock);
    fs::create_directories(tool().root() / "var");
    fs::create_directory_symlink(runLock, tool().root() / "var/lock");
    const Outcome o = launch(toolLaunch(kSingleA));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_regular_file(runLock / "-norvane-ulvo-failover.lock"));
}

// --- A crash that may write a core --------------------------------------------

// With cores allowed, a run that dies by a signal while it holds the password
// writes no core.
TEST_F(LimitsTest, CrashWritesNoCore) {
    fs::create_directories(lockPath(tool()).parent_path());
    writeFile(lockPath(tool()), "");
    LockHolder holder(lockPath(tool()));
    fs::path cwd;
    Launch l = toolLaunch(kSingleA, {"/usr/bin/prlimit", "--core=unlimited", "--"});
    l.meanwhile = [&](pid_t pid) {
        // In its lock wait, well after the command line was read.
        for (int i = 0; i < 500 && currentSyscall(pid) != "230"; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd");
        kill(pid, SIGABRT);
    };
    const Outcome o = launch(l);
    EXPECT_EQ(o.status, 128 + SIGABRT) << o.err;
    EXPECT_FALSE(o.coreDumped);
    ASSERT_FALSE(cwd.empty());
    for (const auto& entry : fs::directory_iterator(cwd)) {
        const std::string name = entry.path().filename().string();
        if (name == "core" || name.starts_with("core.")) {
            ADD_FAILURE() << "a core in " << entry.path();
            fs::remove(entry.path());
        }
    }
}

// --- Too few descriptors --------------------------------------------------------

void setDescriptorLimit(pid_t pid, rlim_t limit) {
    const rlimit value{limit, limit};
    EXPECT_EQ(prlimit(pid, RLIMIT_NOFILE, &value, nullptr), 0);
}

TEST_F(LimitsTest, ListFileRunOutOfDescriptorsEndsNamingTheCause) {
    SKIP_UNDER_SANITIZERS();
    tool().addAccount("b", false);
    // Descriptors 0 to 2, the lock (3), the list file (4): no room for a state file.
    const Outcome o = launch(toolLaunch({"--failover", "--in", tool().listFile("a\nb\n")},
                                        {"/usr/bin/prlimit", "--nofile=5", "--"}));
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "failed to read accounts from file: account 'a': failed to parse .info file: "
              "invalid config file: too many open files\n");
    EXPECT_TRUE(tool().sm().requests().empty());
}

TEST_F(LimitsTest, UpstreamRunOutOfDescriptorsEndsNamingTheCause) {
    SKIP_UNDER_SANITIZERS();
    // The upstream route opens one state file at a time after the listing,
    // as many descriptors as the reverse-proxy settings took: the limit is
    // lowered while the run waits on a busy state file.
    tool().addAccount("b", false);
    LockHolder holder(tool().root() / "var/files/a/.info");
    ASSERT_TRUE(holder.locked());
    Launch l = toolLaunch({"--failover", "--upstream-uuid", tool_run::kUpstream});
    l.meanwhile = [&](pid_t pid) {
        // Waiting between attempts on the busy state file: nothing else of
        // the run sleeps before the accounts are read.
        for (int i = 0; i < 500 && currentSyscall(pid) != "230"; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        setDescriptorLimit(pid, 4);
        holder.release();
    };
    const Outcome o = launch(l);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "failed to get accounts from upstream: account 'a': failed to parse .info file: "
              "invalid config file: too many open files\n");
    EXPECT_TRUE(tool().sm().requests().empty());
}

// --- Too little memory -----------------------------------------------------------

// The size of the process's address space, in bytes, or 0.
rlim_t addressSpace(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmSize:")) {
            return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
        }
    }
    return 0;
}

// Room above what the tool has mapped once it reads the accounts: enough for a
// whole run, far too little for the workloads below.
constexpr rlim_t kHeadroom = rlim_t{96} << 20;
// Room for an ordinary run, not for a reply body of several MiB.
constexpr rlim_t kTightHeadroom = rlim_t{8} << 20;

struct MemoryCase {
    std::string name;
    std::function<void(ToolRun&)> arrange;
    std::vector<std::string> args;  // "%LIST%": a list file of a and b
    int status;
    std::string out;  // "%LIST%" likewise
    std::string err;
    std::vector<std::string> batches;
    rlim_t headroom = kHeadroom;
};

void PrintTo(const MemoryCase& c, std::ostream* os) {
    *os << c.name;
}

class MemoryTest : public LimitsTest, public ::testing::WithParamInterface<MemoryCase> {
  protected:
    void SetUp() override {
        SKIP_UNDER_SANITIZERS();
        LimitsTest::SetUp();
    }

    // The tool's address space while it waits on a busy state file: every
    // library is loaded by then.
    rlim_t measureAddressSpace() {
        rlim_t size = 0;
        LockHolder holder(tool().root() / "var/files/a/.info");
        Launch l = toolLaunch(kSingleA);
        l.meanwhile = [&](pid_t pid) {
            for (int i = 0; i < 500 && currentSyscall(pid) != "230"; ++i) {
                std::this_thread::sleep_for(10ms);
            }
            size = addressSpace(pid);
            holder.release();
        };
        EXPECT_EQ(launch(l).status, 0);
        tool().sm().clearRequests();
        EXPECT_GT(size, 0u);
        return size;
    }
};

// A state file of 3 GiB, all hole, is refused by its size before a byte of it
// is read: the account is left out, and under the same limit as the runs below
// the other accounts are sent at once.
TEST_F(MemoryTest, HugeStateFileIsLeftOutAtOnce) {
    tool().addAccount("b", false);
    const std::string limit = "--as=" + std::to_string(measureAddressSpace() + kHeadroom);
    const fs::path big = tool().root() / "var/files/big/.info";
    writeFile(big, "");
    fs::resize_file(big, std::uintmax_t{3} << 30);
    const Outcome o =
        launch(toolLaunch({"-V", "--failover", "--upstream-uuid", tool_run::kUpstream},
                          {"/usr/bin/prlimit", limit, "--"}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Found 2 accounts from upstream: " + tool_run::kUpstream + "\n" + kDone);
    EXPECT_NE(o.err.find("skipping account 'big': failed to parse .info file: invalid config "
                         "file: file too large\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(batchBodies(tool()), (std::vector<std::string>{R"({"account_ids":["a","b"]})"}));
    EXPECT_LT(o.took, 5s);
}

TEST_P(MemoryTest, EndsWithTheStatusOfTheStepThatRanOut) {
    const MemoryCase& c = GetParam();
    tool().addAccount("b", false);
    const std::string limit = "--as=" + std::to_string(measureAddressSpace() + c.headroom);
    const std::vector<std::string> prlimit = {"/usr/bin/prlimit", limit, "--"};
    // Under the same limit an ordinary run goes through.
    const Outcome plain = launch(toolLaunch(kSingleA, prlimit));
    ASSERT_EQ(plain.status, 0) << plain.err;
    tool().sm().clearRequests();

    c.arrange(tool());
    const std::string list = tool().listFile("a\nb\n");
    std::vector<std::string> args = c.args;
    for (auto& arg : args) {
        if (arg == "%LIST%") {
            arg = list;
        }
    }
    std::string out = c.out;
    if (const auto at = out.find("%LIST%"); at != std::string::npos) {
        out.replace(at, 6, list);
    }
    const Outcome o = launch(toolLaunch(args, prlimit));
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, out);
    std::string err = c.err;
    if (const auto at = err.find("%URL%"); at != std::string::npos) {
        err.replace(at, 5, tool().sm().baseUrl());
    }
    EXPECT_EQ(o.err, err);
    EXPECT_EQ(batchBodies(tool()), c.batches);
}

INSTANTIATE_TEST_SUITE_P(
    Memory, MemoryTest,
    ::testing::Values(  // A reply body is held to 16 MiB, so that it cannot run the
                        // tool out of memory: it is refused as unreadable.
        MemoryCase{"OnAReplyBody",
                   [](ToolRun& gw) {
                       // 256 MiB of blanks as 16 gzip members of 16 MiB each.
                       auto member = sim::gzipCompress(std::string(std::size_t{16} << 20, ' '));
                       ASSERT_TRUE(member);
                       sim::ScriptedAnswer accepted;
                       sim::ScriptedAnswer huge;
                       for (int i = 0; i < 16; ++i) {
                           huge.body += *member;
                       }
                       huge.headers = {{"Content-Encoding", "gzip"}};
                       gw.sm().script(kFailoverPath, {accepted, huge});
                   },
                   {"--failover", "--in", "%LIST%", "--batch-size", "1"},
                   50,
                   "Read 2 accounts from file: %LIST%\n",
                   "POST '%URL%/api/infra_manager/v1/accounts:failover' failed: "
                   "can't read a response: gzip: the decompressed body is larger "
                   "than 16 MiB (16777216 bytes), the most a reply may hold\n",
                   {R"({"account_ids":["a"]})", R"({"account_ids":["b"]})"}},
        // Within the body limit a reply can still need more memory than
        // there is: the run ends with the status of the step that ran out.
        MemoryCase{"OnAReplyBodyWithinTheLimit",
                   [](ToolRun& gw) {
                       sim::ScriptedAnswer accepted;
                       sim::ScriptedAnswer big;
                       big.body = std::string(std::size_t{15} << 20, ' ');
                       gw.sm().script(kFailoverPath, {accepted, big});
                   },
                   {"--failover", "--in", "%LIST%", "--batch-size", "1"},
                   50,
                   "Read 2 accounts from file: %LIST%\n",
                   "out of memory while sending batch 2\n",
                   {R"({"account_ids":["a"]})", R"({"account_ids":["b"]})"},
                   kTightHeadroom}),
    [](const auto& tc) { return tc.param.name; });

}  // namespace

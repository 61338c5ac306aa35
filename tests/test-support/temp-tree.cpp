/*
 * Sets up conditions for gateway tests: a settings file of their own, a lock held by another
 * process, and system calls that fail on request. GatewaySettings points the gateway code at a
 * temporary file and sets kUlvoConfigPath again at the end. LockHolder and its forked child
 * exchange single bytes over two pipes: 'l' for locked, 'e' for failed, 'u' to ask for and confirm
 * the unlock. The fail functions install seccomp filters, which cannot be removed again.
 */
#include "tests/test-support/temp-tree.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "gateway/gateway.h"

GatewaySettings::GatewaySettings(std::string_view text) : path_(dir_ / "ulvo.config") {
    rewrite(text);
    setUlvoConfigPathForTesting(path_);
    resetUlvoRootDirForTesting();
}

std::string GatewaySettings::textForRoot(std::string_view root) {
    // Backslash and double quote get a backslash in front, so the root a"b becomes root_dir =
    // "a\"b".
    std::string quoted;
    for (const char c : root) {
        if (c == '\\' || c == '"') {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    return "root_dir = \"" + quoted + "\"\n";
}

GatewaySettings::~GatewaySettings() {
    setUlvoConfigPathForTesting(std::string(kUlvoConfigPath));
    resetUlvoRootDirForTesting();
}

void GatewaySettings::rewrite(std::string_view text) const {
    writeFile(path_, text);
}

namespace {

bool writeByte(int fd, char c) {
    return ::write(fd, &c, 1) == 1;
}

char readByte(int fd) {
    // c stays 0 at end of file or on an error, which matches no reply letter, so callers see a
    // dead peer as a failure.
    char c = 0;
    while (::read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
}

// The child's side: take the lock, report, drop it on command.
[[noreturn]] void holdLock(const std::string& path, int commandFd, int replyFd) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) {
        writeByte(replyFd, 'e');
        ::_exit(1);
    }
    writeByte(replyFd, 'l');
    if (readByte(commandFd) == 'u') {
        ::close(fd);
        writeByte(replyFd, 'u');
        readByte(commandFd);  // until the parent closes its end
    }
    ::_exit(0);
}

void installFilter(std::vector<sock_filter> program) {
    sock_fprog prog{};
    prog.len = static_cast<unsigned short>(program.size());
    prog.filter = program.data();
    // Without privileges the kernel accepts a filter only after no_new_privs is set. With flags 0
    // the filter covers the calling thread and what it starts later.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
        throw std::runtime_error("cannot install a seccomp filter");
    }
}

// Fails syscall nr with errnum when its argument argIndex equals value.
void failSyscallWithArg(int nr, int argIndex, unsigned value, int errnum) {
    // args starts at byte 16 of seccomp_data and each takes 8, so argument 1 is loaded from 24:
    // its low 32 bits, as x86-64 is little-endian.
    const auto argLow = static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * argIndex);
    // A call of another architecture or number, or with another argument value, is allowed. The
    // jump counts are instructions skipped, so adding one means recounting them.
    installFilter({
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(errnum) & 0xFFFF)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
}

}  // namespace

LockHolder::LockHolder(const std::string& path) {
    int command[2];
    int reply[2];
    if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::close(command[1]);
        ::close(reply[0]);
        holdLock(path, command[0], reply[1]);
    }
    ::close(command[0]);
    ::close(reply[1]);
    commandFd_ = command[1];
    replyFd_ = reply[0];
    if (readByte(replyFd_) != 'l') {
        // The destructor does not run when a constructor throws, so the child and pipes are
        // cleaned up here.
        kill();
        throw std::runtime_error("the child could not lock " + path);
    }
}

LockHolder::~LockHolder() {
    kill();
}

void LockHolder::release() {
    // Waiting for the reply means the lock is gone on return. This works once: a second 'u' ends
    // the child, and the missing reply throws.
    if (!writeByte(commandFd_, 'u') || readByte(replyFd_) != 'u') {
        throw std::runtime_error("the child did not release its lock");
    }
}

void LockHolder::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    for (int* fd : {&commandFd_, &replyFd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void failFcntlCommand(int cmd, int errnum) {
    failSyscallWithArg(SYS_fcntl, 1, static_cast<unsigned>(cmd), errnum);
}

void failOpenWithFlags(int flags, int errnum) {
    // The whole flags value must match: O_RDONLY does not catch an open with O_RDONLY | O_CLOEXEC.
    failSyscallWithArg(SYS_openat, 2, static_cast<unsigned>(flags), errnum);
}

std::string regexQuote(std::string_view text) {
    std::string quoted;
    for (const char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    return quoted;
}

/*
 * Opens the lock file read-only and hands the descriptor to findWriteLockHolder, and separately
 * turns a process id into a printable program name read from /proc. A missing lock file counts as
 * no holder, while any other failure to open is an error. The process can end between the two
 * lookups, so a known holder may still have no name.
 */
#include "cmd/norvane-ulvo-accounts/lock-holder.h"

#include <fcntl.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "common/format.h"
#include "common/unique-fd.h"
#include "gateway/lockfile.h"

namespace {

// The first bytes of a file under /proc; nothing when it cannot be read.
std::optional<std::string> readProcHead(pid_t pid, std::string_view file) {
    const std::string path = fmt::format("/proc/{}/{}", pid, file);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    // A read broken off by a signal is tried again. End of file and other errors both give
    // nothing, so an empty cmdline makes processCommand go on to comm.
    do {
        got = ::read(fd.get(), buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(got));
}

}  // namespace

Result<std::optional<pid_t>> findLockHolder(const std::string& path) {
    int fd;
    do {
        // O_NONBLOCK: whatever sits at the path, the open does not wait.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(fileOpError("open", path, errno));
    }
    const UniqueFd file(fd);
    return findWriteLockHolder(file.get(), path);
}

std::optional<std::string> processCommand(pid_t pid) {
    if (const auto cmdline = readProcHead(pid, "cmdline")) {
        // The first argument ends at the first NUL.
        const std::string_view argv0 = std::string_view(*cmdline).substr(0, cmdline->find('\0'));
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "tool" stays whole while
        // "/usr/bin/tool" becomes "tool". An argument ending in a slash leaves nothing, and comm
        // is used instead.
        const std::string_view program = argv0.substr(argv0.rfind('/') + 1);
        if (!program.empty()) {
            return showName(program);
        }
    }
    if (auto comm = readProcHead(pid, "comm")) {
        if (comm->ends_with('\n')) {
            comm->pop_back();
        }
        if (!comm->empty()) {
            return showName(*comm);
        }
    }
    return std::nullopt;
}

#include "cmd/norvane-ulvo-failover/lockfile.h"

#include <fcntl.h>

#include <cerrno>

#include "cmd/norvane-ulvo-failover/status-line.h"

namespace {

// Opens the lock file write-only, creating it without truncating it.
UniqueFd openLockFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

// Asks for a write lock over the whole file without waiting. Returns 0 or errno.
int requestWriteLock(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int rc;
    do {
        rc = ::fcntl(fd, F_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// The process holding a lock that conflicts with ours, or 0 when none is known.
long lockHolder(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? lock.l_pid : 0;
}

// A lock held by another process is reported as EAGAIN or EACCES.
bool heldElsewhere(int errnum) {
    return errnum == EAGAIN || errnum == EACCES;
}

}  // namespace

Result<bool> Lockfile::TryLock(int attempts, const SleepFn& sleep, std::chrono::milliseconds wait) {
    if (held()) {
        return true;
    }
    const int total = attempts;
    for (; attempts > 0; --attempts) {
        UniqueFd file = openLockFile(path_);
        if (!file.valid()) {
            if (const int err = errno; err != EBUSY) {
                return std::unexpected(fileOpError("open", path_, err));
            }
        } else if (const int err = requestWriteLock(file.get()); err == 0) {
            file_ = std::move(file);
            return true;
        } else if (!heldElsewhere(err)) {
            return std::unexpected(fileOpError("fcntl", path_, err));
        }
        const long holder = file.valid() ? lockHolder(file.get()) : 0;
        (void)file.close();  // a failed close of a file we do not lock changes nothing
        statusLockWait(path_, holder, total - attempts + 1, total);
        sleep(wait);
    }
    return false;
}

Result<void> Lockfile::Unlock() {
    if (const int err = file_.close(); err != 0) {
        return std::unexpected(fileOpError("close", path_, err));
    }
    return {};
}

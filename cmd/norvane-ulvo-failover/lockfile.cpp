#include "cmd/norvane-ulvo-failover/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "cmd/norvane-ulvo-failover/status-line.h"

namespace {

// Opens the lock file write-only, creating it without truncating it. The open
// does not wait: a FIFO there would otherwise hold the run until a reader
// came, and what is not a regular file is refused. Errors: "open PATH: <system
// text>" (EBUSY and EAGAIN: the file is busy for the moment); "open PATH: not
// a regular file"; "stat PATH: <system text>".
Result<UniqueFd> openLockFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    // ENXIO: a FIFO without a reader, a socket, or a device without a driver.
    if (fd < 0 && errno != ENXIO) {
        return std::unexpected(fileOpError("open", path, errno));
    }
    UniqueFd file(fd);
    struct stat status {};
    if (file.valid() && ::fstat(file.get(), &status) != 0) {
        return std::unexpected(fileOpError("stat", path, errno));
    }
    if (!file.valid() || !S_ISREG(status.st_mode)) {
        return std::unexpected(errorf("open {}: not a regular file", path));
    }
    return file;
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
        auto file = openLockFile(path_);
        if (!file) {
            if (!file.error().is(EBUSY) && !file.error().is(EAGAIN)) {
                return std::unexpected(std::move(file).error());
            }
        } else if (const int err = requestWriteLock(file->get()); err == 0) {
            file_ = std::move(*file);
            return true;
        } else if (!heldElsewhere(err)) {
            return std::unexpected(fileOpError("fcntl", path_, err));
        }
        const long holder = file ? lockHolder(file->get()) : 0;
        if (file) {
            (void)file->close();  // a failed close of a file we do not lock changes nothing
        }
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

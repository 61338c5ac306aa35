#include "gateway/lockfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <string_view>

namespace {

// Whether the last element of path is a symbolic link.
bool isSymbolicLink(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Opens the lock file write-only, creating it without truncating it. A
// symbolic link there is not followed: whoever may write to the lock directory
// could otherwise have the run create, open or lock a file anywhere. The open
// does not wait: a FIFO there would otherwise hold the run until a reader
// came, and what is not a regular file is refused. Errors: "open PATH: <system
// text>" (EBUSY and EAGAIN: the file is busy for the moment); "open PATH: a
// symbolic link, not followed" (tests as ELOOP); "open PATH: not a regular
// file"; "stat PATH: <system text>".
Result<UniqueFd> openLockFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ELOOP && isSymbolicLink(path)) {
        return std::unexpected(
            Error::fromErrno(ELOOP, fmt::format("open {}: a symbolic link, not followed", path)));
    }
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
// The lock belongs to the open file, not to the process (an open file
// description lock): closing some other descriptor of the same file, as
// reading a state file or list file that is a link to the lock file would,
// leaves it in place. It conflicts with the process-owned record locks that
// other programs (and earlier versions of this one) take on the file.
int requestWriteLock(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

// A lock held by another process is reported as EAGAIN or EACCES.
bool heldElsewhere(int errnum) {
    return errnum == EAGAIN || errnum == EACCES;
}

bool isProcessId(std::string_view name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the open file whose details /proc shows at fdinfoPath holds a write
// lock ("lock:" lines list the locks that open file holds).
bool showsWriteLock(const std::string& fdinfoPath) {
    std::ifstream details(fdinfoPath);
    std::string line;
    while (std::getline(details, line)) {
        if (line.starts_with("lock:") && line.find(" WRITE ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether process pid has a descriptor of the file `target` whose open file
// holds a write lock on it.
bool holdsWriteLockOn(pid_t pid, const struct stat& target) {
    const std::string base = fmt::format("/proc/{}/", pid);
    const std::unique_ptr<DIR, DirCloser> descriptors(::opendir((base + "fd").c_str()));
    if (!descriptors) {
        return false;
    }
    while (const dirent* descriptor = ::readdir(descriptors.get())) {
        struct stat status {};
        if (isProcessId(descriptor->d_name) &&
            ::fstatat(::dirfd(descriptors.get()), descriptor->d_name, &status, 0) == 0 &&
            status.st_dev == target.st_dev && status.st_ino == target.st_ino &&
            showsWriteLock(base + "fdinfo/" + descriptor->d_name)) {
            return true;
        }
    }
    return false;
}

// The process that holds a write lock on the file `target` through an open
// file of its own, or 0 when none is found (also when /proc cannot be read).
// likely, when not 0, is asked first: the holder found last time.
pid_t findDescriptionLockOwner(const struct stat& target, pid_t likely) {
    if (likely > 0 && holdsWriteLockOn(likely, target)) {
        return likely;
    }
    const std::unique_ptr<DIR, DirCloser> processes(::opendir("/proc"));
    if (!processes) {
        return 0;
    }
    const pid_t self = ::getpid();
    while (const dirent* process = ::readdir(processes.get())) {
        const std::string_view pidText = process->d_name;
        pid_t pid = 0;
        if (isProcessId(pidText) &&
            std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid).ec ==
                std::errc() &&
            pid != self && pid != likely && holdsWriteLockOn(pid, target)) {
            return pid;
        }
    }
    return 0;
}

}  // namespace

Result<std::optional<pid_t>> findWriteLockHolder(int fd, std::string_view path, pid_t likely) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    if (::fcntl(fd, F_OFD_GETLK, &query) != 0) {
        return std::unexpected(fileOpError("fcntl", path, errno));
    }
    if (query.l_type == F_UNLCK) {
        return std::nullopt;
    }
    if (query.l_pid > 0) {
        return query.l_pid;
    }
    // An open file description lock: the system does not say whose it is.
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return pid_t{0};
    }
    return findDescriptionLockOwner(status, likely);
}

Result<bool> Lockfile::TryLock(int attempts, const SleepFn& sleep, std::chrono::milliseconds wait,
                               const LockBusyFn& onBusy) {
    if (held()) {
        return true;
    }
    const int total = attempts;
    pid_t lastHolder = 0;  // asked first on the next attempt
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
        pid_t holder = 0;
        if (file) {
            const auto found = findWriteLockHolder(file->get(), path_, lastHolder);
            holder = found && *found ? **found : 0;
            lastHolder = holder;
            (void)file->close();  // a failed close of a file we do not lock changes nothing
        }
        if (onBusy) {
            onBusy(path_, holder, total - attempts + 1, total);
        }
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

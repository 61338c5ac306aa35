#include "cmd/norvane-ulvo-accounts/lock-holder.h"

#include <fcntl.h>

#include <cerrno>

#include "common/unique-fd.h"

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
    // Asks which lock would stand in the way of the run's own: a write lock
    // over the whole file.
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    if (::fcntl(file.get(), F_GETLK, &query) != 0) {
        return std::unexpected(fileOpError("fcntl", path, errno));
    }
    if (query.l_type == F_UNLCK) {
        return std::nullopt;
    }
    return query.l_pid;
}

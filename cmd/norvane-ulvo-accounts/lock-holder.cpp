#include "cmd/norvane-ulvo-accounts/lock-holder.h"

#include <fcntl.h>

#include <cerrno>

#include "cmd/norvane-ulvo-failover/lockfile.h"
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
    return findWriteLockHolder(file.get(), path);
}

#include "locked-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dyx {
namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

std::int32_t negatedErrno() {
    return -static_cast<std::int32_t>(errno);
}

// A shared lock on the whole file, refused at once while another process
// holds a write lock.
std::int32_t lockShared(int fd) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd, F_SETLK, &lock) == 0) {
        return 0;
    }
    if (errno == EAGAIN || errno == EACCES) {
        return -EBUSY;
    }
    return negatedErrno();
}

}  // namespace

void FileText::grow(std::size_t capacity) {
    if (data_ == inline_.data()) {
        heap_.assign(data_, size_);
    }
    heap_.resize(capacity);
    data_ = heap_.data();
    capacity_ = capacity;
}

std::int32_t FileText::readAll(int fd, std::size_t sizeHint) {
    // One byte more than the expected size, so that a regular file that has
    // not grown is read whole by a single short read.
    if (sizeHint > kMaxFileSize) {
        return -EFBIG;
    }
    if (sizeHint >= capacity_) {
        grow(sizeHint + 1);
    }
    for (;;) {
        if (size_ > kMaxFileSize) {
            return -EFBIG;
        }
        if (size_ == capacity_) {
            grow(std::min(capacity_ * 2, kMaxFileSize + 1));
        }
        const std::size_t wanted = capacity_ - size_;
        const ssize_t got = ::read(fd, data_ + size_, wanted);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return negatedErrno();
        }
        if (got == 0) {
            return 0;
        }
        size_ += static_cast<std::size_t>(got);
        // A regular file that has delivered its size and returns fewer bytes
        // than asked for is at its end; saves the read that would return 0.
        if (sizeHint > 0 && size_ >= sizeHint && static_cast<std::size_t>(got) < wanted) {
            return 0;
        }
    }
}

std::int32_t readLockedFile(const char* path, FileText& text) {
    // Opened without waiting: a FIFO would otherwise block the open (and the
    // read) until a writer came.
    const FileDescriptor fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A lease held by another process: busy for the moment.
        return errno == EWOULDBLOCK ? -EBUSY : negatedErrno();
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return negatedErrno();
    }
    if (S_ISDIR(status.st_mode)) {
        return -EISDIR;
    }
    if (!S_ISREG(status.st_mode)) {
        return -EINVAL;
    }
    if (static_cast<std::uintmax_t>(status.st_size) > kMaxFileSize) {
        return -EFBIG;
    }
    if (const std::int32_t locked = lockShared(fd.get()); locked != 0) {
        return locked;
    }
    return text.readAll(fd.get(), static_cast<std::size_t>(status.st_size));
}

}  // namespace dyx

/*
 * Forks a child to take the lock, because fcntl locks never conflict within one process. One pipe
 * brings back whether it got the lock; the child then blocks on the other until release() writes a
 * byte, and its exit drops the lock.
 */
#include "tests/test-support/lock-holder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

LockHolder::LockHolder(const std::filesystem::path& file, short type) {
    int ready[2] = {-1, -1};
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(release_, O_CLOEXEC), 0);
    pid_ = fork();
    EXPECT_GE(pid_, 0) << "fork failed";
    if (pid_ == 0) {
        // fcntl grants a write lock only on a descriptor open for writing, and a read lock only on
        // one open for reading.
        const int fd = open(file.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
        struct flock lock = {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        const char ok = fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        char byte;
        (void)!read(release_[0], &byte, 1);
        _exit(0);
    }
    close(ready[1]);  // read() below ends if the child does not answer
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);
    locked_ = ok == 1;
    close(ready[0]);
}

LockHolder::~LockHolder() {
    release();
    if (pid_ > 0) {
        waitpid(pid_, nullptr, 0);
    }
    close(release_[0]);
    close(release_[1]);
}

void LockHolder::release() {
    const char byte = 1;
    (void)!write(release_[1], &byte, 1);
}

// Another process holding a lock on a file, as a program that is writing (or
// reading) a gateway file at the moment would.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>

// A child process that takes an fcntl lock of type F_WRLCK or F_RDLCK on the
// whole file and holds it until released. A failure to make the child or to
// take the lock is reported as a non-fatal test failure; locked() tells whether
// the lock is held.
class LockHolder {
  public:
    explicit LockHolder(const std::filesystem::path& file, short type = F_WRLCK);
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // Releases the lock and waits for the child to end.
    ~LockHolder();

    bool locked() const { return locked_; }
    // Lets the child end, which drops the lock; later calls do nothing more.
    void release();

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool locked_ = false;
};

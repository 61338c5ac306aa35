// Another process holding a write lock on a file, as a program that is writing
// a gateway file at the moment would.
#pragma once

#include <sys/types.h>

#include <filesystem>

// A child process that takes an fcntl write lock on the whole file and holds it
// until released. A failure to make the child or to take the lock is reported
// as a non-fatal test failure; locked() tells whether the lock is held.
class WriteLockHolder {
  public:
    explicit WriteLockHolder(const std::filesystem::path& file);
    WriteLockHolder(const WriteLockHolder&) = delete;
    WriteLockHolder& operator=(const WriteLockHolder&) = delete;
    // Releases the lock and waits for the child to end.
    ~WriteLockHolder();

    bool locked() const { return locked_; }
    // Lets the child end, which drops the lock; later calls do nothing more.
    void release();

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool locked_ = false;
};

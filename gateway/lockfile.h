// The single-instance lock: an fcntl write lock on a file that stays on disk,
// owned by the open file (F_OFD_SETLK) rather than by the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sleep.h"
#include "common/unique-fd.h"

// The process holding a lock on the open file fd that stands in the way of a
// write lock over the whole file, or nothing when no lock does. A
// process-owned record lock names its process; the holder of an open file
// description lock is looked for among the open files /proc shows (which
// needs the right to read other processes' descriptors), and is 0 when it is
// not found; likely, when not 0, is the process asked first (the holder found
// last time). The lock is only looked at. Error: "fcntl PATH: <system text>".
Result<std::optional<pid_t>> findWriteLockHolder(int fd, std::string_view path, pid_t likely = 0);

// Told that attempt of attempts found the lock at path busy, held by process
// holder (0: not known), right before the wait that follows it.
using LockBusyFn =
    std::function<void(std::string_view path, long holder, int attempt, int attempts)>;

class Lockfile {
  public:
    // A lock on the file at path, not held yet; nothing is opened.
    explicit Lockfile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    bool held() const { return file_.valid(); }

    // Tries up to attempts times to take the lock, waiting `wait` after every
    // attempt that finds it busy (held by another process, or an open refused
    // with EBUSY or EAGAIN), the last one included. true: acquired, and the
    // file stays open until Unlock. false: every attempt found it busy. Errors:
    // "open PATH: <system text>" for a failed open, "open PATH: a symbolic
    // link, not followed" for a link there, "open PATH: not a regular
    // file" for a FIFO, device or socket there (refused without waiting),
    // "fcntl PATH: <system text>" for a lock request refused for another reason
    // than a lock held elsewhere; no further attempt follows any of them. A
    // lock already held is kept: true. onBusy (when set) hears of each busy
    // attempt.
    Result<bool> TryLock(int attempts, const SleepFn& sleep = realSleep,
                         std::chrono::milliseconds wait = std::chrono::seconds(1),
                         const LockBusyFn& onBusy = {});

    // Closes the file, which releases the lock; does nothing when not held.
    // Error: "close PATH: <system text>"; the lock is not held all the same.
    Result<void> Unlock();

  private:
    std::string path_;
    UniqueFd file_;
};

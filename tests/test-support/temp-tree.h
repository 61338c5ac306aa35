// Real directory trees and processes for the gateway tests: a gateway root
// with its settings file, a process that holds an
// fcntl write lock, and system-call failures injected with seccomp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test-support/temp-dir.h"

// A gateway settings file in a temporary directory naming root_dir, installed
// as the file getUlvoRootDir reads, with the root cache emptied.
class GatewaySettings {
  public:
    // The settings file's whole text is `text`.
    explicit GatewaySettings(std::string_view text);
    static GatewaySettings withRoot(std::string_view root) {
        return GatewaySettings(textForRoot(root));
    }
    // A settings text naming root as root_dir.
    static std::string textForRoot(std::string_view root);
    ~GatewaySettings();

    const std::string& path() const { return path_; }
    // Replaces the settings file's text.
    void rewrite(std::string_view text) const;

  private:
    TempDir dir_;
    std::string path_;
};

// A child process holding an fcntl write lock over the whole file at path
// (created when missing) until it is released or killed.
class LockHolder {
  public:
    explicit LockHolder(const std::string& path);
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder();

    // The child drops its lock; returns once the lock is gone.
    void release();
    pid_t pid() const { return pid_; }

    // Ends the child with SIGKILL and reaps it.
    void kill();

  private:
    pid_t pid_ = -1;
    int commandFd_ = -1;
    int replyFd_ = -1;
};

// Makes every later fcntl(fd, cmd, ...) with this cmd fail with errnum in the
// calling process (for use inside a death-test child only; it cannot be undone).
void failFcntlCommand(int cmd, int errnum);
// Likewise every openat whose flags are exactly `flags`.
void failOpenWithFlags(int flags, int errnum);

// Records the waits asked for instead of sleeping.
struct SleepRecorder {
    std::vector<std::chrono::milliseconds> waits;
    auto fn() {
        return [this](std::chrono::milliseconds d) { waits.push_back(d); };
    }
};

// text with the characters that POSIX extended regular expressions treat
// specially escaped, for matching exact messages in death tests.
std::string regexQuote(std::string_view text);

// Whether a run of norvane-ulvo-failover holds the instance lock, asked
// without taking it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error.h"

// The process that holds a write lock on the lock file at path, or nothing
// when no process does (also when the file does not exist); 0 when a lock is
// held but its process cannot be found (findWriteLockHolder). The file is
// opened read-only and never created; the lock is only looked at. Errors: "open PATH: <system
// text>", "fcntl PATH: <system text>".
Result<std::optional<pid_t>> findLockHolder(const std::string& path);

// The name of the process's program, for a message: the last part of its first
// argument (/proc/PID/cmdline), or else the kernel's name for it
// (/proc/PID/comm), shown with showName; nothing when neither can be read.
std::optional<std::string> processCommand(pid_t pid);

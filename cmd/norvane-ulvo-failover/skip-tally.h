// Why the list routes left accounts out, counted by reason, for the line that
// tells an operator at a terminal what the selection skipped.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "common/error.h"

enum class SkipReason {
    kDirection,      // already in failover (failover run), or not (failback run)
    kOtherUpstream,  // belongs to another upstream
    kNoStateFile,    // no .info
    kBusy,           // .info still busy after every wait
    kUnreadable,     // .info cannot be read or parsed
    kInvalidName,    // not a single directory name
};

// The reason behind a validation error of the account store.
SkipReason skipReasonOf(const Error& why);

class SkipTally {
  public:
    void add(const Error& why) { ++counts_[static_cast<std::size_t>(skipReasonOf(why))]; }
    std::size_t total() const;
    std::size_t count(SkipReason reason) const { return counts_[static_cast<std::size_t>(reason)]; }

    // "left out 3 accounts: 2 already in failover, 1 without a state file
    // (norvane-ulvo-accounts plan with the same options names them)"; reasons
    // without accounts are not named.
    // busyWait is how long a busy state file was waited for.
    std::string summary(bool failover, std::chrono::milliseconds busyWait) const;

  private:
    std::array<std::size_t, 6> counts_{};
};

// Why the list routes left accounts out, counted by reason, for the line that
// tells an operator at a terminal what the selection skipped.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "gateway/accounts.h"

class SkipTally {
  public:
    void add(SkipReason reason) { ++counts_[static_cast<std::size_t>(reason)]; }
    std::size_t total() const;
    std::size_t count(SkipReason reason) const { return counts_[static_cast<std::size_t>(reason)]; }

    // "left out 3 accounts: 2 already in failover, 1 without a state file
    // (norvane-ulvo-accounts plan with the same options names them)"; reasons
    // without accounts are not named.
    // busyWait is how long a busy state file was waited for.
    std::string summary(bool failover, std::chrono::milliseconds busyWait) const;

  private:
    std::array<std::size_t, kSkipReasonNames.size()> counts_{};
};

#include "cmd/norvane-ulvo-failover/skip-tally.h"

#include <cerrno>
#include <numeric>
#include <string_view>

#include <fmt/format.h>

SkipReason skipReasonOf(const Error& why) {
    const std::string_view text = why.message();
    if (text == "account is already in failover state" ||
        text == "account is not in failover state") {
        return SkipReason::kDirection;
    }
    if (text.starts_with("account belongs to different upstream")) {
        return SkipReason::kOtherUpstream;
    }
    if (text == "account directory or .info file does not exist") {
        return SkipReason::kNoStateFile;
    }
    if (text == "invalid account name") {
        return SkipReason::kInvalidName;
    }
    if (why.is(EBUSY)) {
        return SkipReason::kBusy;
    }
    return SkipReason::kUnreadable;
}

std::size_t SkipTally::total() const {
    return std::accumulate(counts_.begin(), counts_.end(), std::size_t{0});
}

std::string SkipTally::summary(bool failover, std::chrono::milliseconds busyWait) const {
    const std::string busy = fmt::format("with the state file busy after {} s",
                                         std::chrono::duration<double>(busyWait).count());
    const std::array<std::string_view, 6> names = {
        failover ? "already in failover" : "not in failover",
        "of another upstream",
        "without a state file",
        busy,
        "with an unreadable state file",
        "not a valid account name",
    };
    std::string parts;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i] > 0) {
            parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", counts_[i], names[i]);
        }
    }
    const std::size_t count = total();
    return fmt::format(
        "left out {}: {} (norvane-ulvo-accounts plan with the same options names {})",
        count == 1 ? "1 account" : fmt::format("{} accounts", count), parts,
        count == 1 ? "it" : "them");
}

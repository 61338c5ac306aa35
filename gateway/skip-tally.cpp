#include "gateway/skip-tally.h"

#include <numeric>
#include <string_view>

#include <fmt/format.h>

std::size_t SkipTally::total() const {
    return std::accumulate(counts_.begin(), counts_.end(), std::size_t{0});
}

std::string SkipTally::summary(bool failover, std::chrono::milliseconds busyWait) const {
    const std::string busy = fmt::format("with the state file busy after {} s",
                                         std::chrono::duration<double>(busyWait).count());
    const std::array<std::string_view, kSkipReasonNames.size()> names = {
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

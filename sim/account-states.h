// Sets accounts' failover state in a gateway's state files a moment after
// their batch was accepted, as the real service does: the `failover` key of
// ROOT/var/files/<account>/.info becomes "1" after a failover and "0" after a
// failback. For the demo and tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace sim {

// Sets the failover key of the account's state file under root, keeping the
// rest of the file; the file is replaced by a renamed copy, so a reader sees
// the old or the new file, never a part. Accounts without a state file, and
// names that are not a single directory name, are left alone. Error: the
// failed file operation.
Result<void> setAccountFailoverState(const std::filesystem::path& root, const std::string& account,
                                     bool failover);

class AccountStateWriter {
  public:
    AccountStateWriter(std::filesystem::path root, std::chrono::milliseconds delay);
    // Writes what is still pending, then stops.
    ~AccountStateWriter();
    AccountStateWriter(const AccountStateWriter&) = delete;
    AccountStateWriter& operator=(const AccountStateWriter&) = delete;

    // The accounts of an accepted batch: their state is set after the delay.
    void accepted(bool failover, const std::vector<std::string>& accounts);

  private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        bool failover;
        std::vector<std::string> accounts;
    };
    void run();

    std::filesystem::path root_;
    std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace sim

// What status --wait does on signals: SIGUSR1 writes the count so far as a
// line on standard error; on a terminal, Ctrl-C (SIGINT) and SIGTERM end the
// wait with the count of the accounts not yet there, on a line of its own,
// and the process then ends by the signal as it would have without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "cmd/norvane-ulvo-accounts/status.h"

class WaitSignals {
  public:
    // Installs the handlers (the calls they interrupt are not restarted).
    // failover: the state waited for; terminal: standard error is a terminal,
    // where the count is kept on one line that is rewritten after each reading.
    WaitSignals(bool failover, bool terminal);
    ~WaitSignals();
    WaitSignals(const WaitSignals&) = delete;
    WaitSignals& operator=(const WaitSignals&) = delete;

    // Told after each reading; answers the signals that came during it.
    void reading(std::size_t reached, std::size_t total);
    // The wait between readings (and between tries of a busy state file):
    // sleeps the whole duration, answering each signal when it comes.
    void sleep(std::chrono::milliseconds duration);
    // Clears the count's line on a terminal, at the end of the wait.
    void finish() const;

  private:
    void answerSignals();
    std::string countText() const;
    void drawCount() const;

    bool failover_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool haveReading_ = false;
    std::size_t reached_ = 0;
    std::size_t total_ = 0;
};

// The status line for an operator at a terminal: what the run is doing right
// now (waiting for the lock, checking accounts, sending batches, waiting to
// retry), kept on standard error in one line that is rewritten in place and
// erased before any other output, so that what stays on the screen is the
// run's ordinary output. Off a terminal nothing of it is written, except the
// one line that SIGUSR1 asks for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Batch number of batches in flight: the accounts of the batches before it
// (all accepted), its own and those of the whole list.
struct BatchProgress {
    std::int64_t number = 0;
    std::int64_t batches = 0;
    std::int64_t submitted = 0;
    std::int64_t inBatch = 0;
    std::int64_t total = 0;
};

class StatusLine {
  public:
    using Clock = std::chrono::steady_clock;
    struct Setup {
        int fd = 2;             // where the line and the SIGUSR1 line go
        bool terminal = false;  // whether fd is a terminal: the line is shown
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        // Columns of the terminal; 0 when unknown.
        std::function<int()> width = [] { return 0; };
    };

    explicit StatusLine(Setup setup);
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    bool terminal() const { return setup_.terminal; }
    void setTerminal(bool terminal) { setup_.terminal = terminal; }

    // The reports of the run's steps; each makes its text the current status.
    // holderPid 0: the holder is not known.
    void lockWait(std::string_view path, long holderPid, int attempt, int attempts);
    // listed 0: not known in advance (a list file read as it goes).
    void scan(std::size_t checked, std::size_t listed);
    void authenticating();
    void batch(const BatchProgress& progress);
    void batchAccepted();
    // The batch in flight ends the run with this outcome code. Its outcome is
    // unknown when a 2xx reply did not decode, or when one of its requests
    // went out and its reply could not be read (replyLost); otherwise it failed.
    void batchFailed(std::int64_t outcomeCode);
    // A request went out and its reply could not be read in full.
    void replyLost();
    // Shown while an attempt's retry wait lasts; retryOver brings back the
    // status from before it.
    void retryWait(int attempt, int attempts, std::string_view cause, std::chrono::seconds wait);
    void retryOver();

    // Erases the line if it is shown; called before anything else is written
    // to either stream. Async-signal-safe.
    void clear();
    // On a terminal: the line erased and text written as a line of its own.
    // Off a terminal: nothing.
    void note(std::string_view text);
    // Right before a fatal message: the line erased and, on a terminal, the
    // failure summary when at least one batch was accepted.
    void beforeFatalMessage();

    // The current status as one line on fd. Async-signal-safe.
    void writeSnapshot() noexcept;

    // The current status text.
    std::string text() const;
    // What became of the batches: empty until one was accepted.
    std::string failureSummary() const;

  private:
    enum class Kind { kStart, kLock, kScan, kAuth, kBatch, kRetry };
    // Makes text the current status; on a terminal it is drawn when the kind
    // changed or the last drawing is old enough.
    void set(Kind kind, std::string text);
    void publish(std::string_view text);
    void draw();
    void writeAll(std::string_view bytes) const;

    Setup setup_;
    Kind kind_ = Kind::kStart;
    std::string text_;
    Kind kindBeforeRetry_ = Kind::kStart;
    std::string textBeforeRetry_;
    Clock::time_point lastDraw_{};
    Clock::time_point batchesStarted_{};
    BatchProgress batch_{};
    bool batchInFlight_ = false;
    std::int64_t acceptedBatches_ = 0;
    std::int64_t acceptedAccounts_ = 0;
    bool replyLost_ = false;
    bool undecoded_ = false;

    // Whether the line is on the screen; the SIGUSR1 handler takes it off.
    std::atomic<bool> shown_{false};
    // The text SIGUSR1 writes, with its newline: two buffers, so that the
    // handler reads a whole one (`published_`) while the other is filled;
    // `generation_` changes around every fill.
    static constexpr std::size_t kSnapshotSize = 1024;
    char snapshots_[2][kSnapshotSize] = {};
    std::size_t snapshotLengths_[2] = {};
    std::atomic<int> published_{0};
    std::atomic<unsigned> generation_{0};
};

// The run's status line, for standard error. Until startStatusLine it counts
// as off a terminal.
StatusLine& statusLine();

// Decides once whether standard error is a terminal and sets up SIGUSR1. On a
// terminal, SIGINT and SIGTERM (unless ignored) take the line off before they
// end the process as they would have.
void startStatusLine();

// The steps' reports to the run's status line.
void statusLockWait(std::string_view path, long holderPid, int attempt, int attempts);
void statusScan(std::size_t checked, std::size_t listed);
void statusAuthenticating();
void statusBatch(const BatchProgress& progress);
void statusBatchAccepted();
void statusBatchFailed(std::int64_t outcomeCode);
void statusReplyLost();
void statusRetryWait(int attempt, int attempts, std::string_view cause, std::chrono::seconds wait);
void statusRetryOver();
void statusClear();
// Erases the line and, on a terminal, writes the failure summary.
void statusBeforeFatalMessage();
void statusNote(std::string_view text);
bool statusOnTerminal();

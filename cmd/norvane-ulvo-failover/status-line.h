// The status line for an operator at a terminal: what the run is doing right
// now (waiting for the lock, checking accounts, sending batches, waiting for a
// reply or to retry), kept in one line that is rewritten in place, redrawn
// once a second while a wait lasts, and erased before any other output, so
// that what stays on the screen is the run's ordinary output. It is drawn on
// standard error when that is a terminal, otherwise on standard output when
// that is one, and nowhere else. A failed or interrupted run ends, on the
// terminal, with what became of the batches. Off a terminal nothing of it is
// written, except the one line that SIGUSR1 asks for, on standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "gateway/batches.h"

class StatusLine {
  public:
    using Clock = std::chrono::steady_clock;
    // How the SIGUSR1 line is written without ever waiting.
    enum class ReportWrite {
        kWrite,      // reportFd never blocks (a file, or non-blocking itself)
        kReopen,     // a pipe or terminal: opened again, non-blocking, for each line
        kSend,       // reportFd is a socket: send() with MSG_DONTWAIT
        kIfWritable  // poll() for room first; the line may still be cut short
    };
    struct Setup {
        int fd = 2;             // where the line is drawn
        bool terminal = false;  // whether fd is a terminal: the line is shown
        // Where the SIGUSR1 line goes (-1: fd), and whether it shares the
        // screen with the line, which it then takes off first.
        int reportFd = -1;
        ReportWrite reportWrite = ReportWrite::kWrite;
        bool reportSharesLine = true;
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        // Columns of the terminal; 0 when unknown.
        std::function<int()> width = [] { return 0; };
        // The command name of a process, "" when unknown.
        std::function<std::string(long pid)> commandOf = [](long) { return std::string(); };
    };

    explicit StatusLine(Setup setup);
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // Replaces the setup; before the status signals are caught.
    void configure(Setup setup);
    bool terminal() const { return setup_.terminal; }
    int fd() const { return setup_.fd; }

    // The reports of the run's steps; each updates the current status.
    // holderPid 0: the holder is not known.
    void lockWait(std::string_view path, long holderPid, int attempt, int attempts);
    // listed 0: not known in advance (a list file read as it goes).
    void scan(std::size_t checked, std::size_t listed);
    // The state file at path is busy; retry of retries is about to wait.
    void stateFileBusy(std::string_view path, int retry, int retries);
    void authenticating();
    void batch(const BatchProgress& progress);
    void batchAccepted();
    // The batch in flight ends the run with this outcome code (an HTTP status,
    // or -1 when no reply came). Its outcome is unknown when a 2xx reply did
    // not decode, or when one of its requests went out and its reply could
    // not be read (replyLost); otherwise it failed.
    void batchFailed(std::int64_t outcomeCode);
    // A request went out and its reply could not be read in full.
    void replyLost();
    // A call to the service started, with its time limit, or ended.
    void callStarted(std::chrono::milliseconds limit);
    void callEnded();
    // Shown while an attempt's retry wait lasts; retryOver brings back the
    // status from before it. call names the request ("POST /path").
    void retryWait(std::string_view call, int attempt, int attempts, std::string_view cause,
                   std::chrono::seconds wait);
    void retryOver();

    // Erases the line if it is shown; called before anything else is written
    // to the line's screen.
    void clear();
    // Draws the line again when its text has changed with the time (a clock
    // of a wait), or when a signal took it off; the run's ticker calls it
    // several times a second from a thread of its own.
    void tick();
    // On a terminal: the line erased and text written as a line of its own.
    // Off a terminal: nothing.
    void note(std::string_view text);
    // Right before a fatal message: the line erased and, on a terminal, the
    // failure summary (or who held the lock all along).
    void beforeFatalMessage();

    // The current status as one line on the report fd, written only if it
    // can be at once. Async-signal-safe.
    void writeSnapshot() noexcept;
    // For an ending signal: the line erased and, once the run has reached
    // the service, the summary marked as interrupted. Async-signal-safe.
    void writeInterrupted() noexcept;
    // A line the interrupted summary ends with on a terminal (where the run's
    // record can be read); longer text is cut.
    void setInterruptNote(std::string_view text);

    // The current status text.
    std::string text() const;
    // What became of the batches: empty before the run reached the service.
    std::string failureSummary(bool interrupted = false) const;

    // What the status is built from; plain data, so that a signal handler
    // can copy and format it without allocating.
    enum class Kind { kStart, kLock, kScan, kAuth, kBatch };
    struct Frame {
        static constexpr std::size_t kTextSize = 256;
        Kind kind = Kind::kStart;
        // kLock: attempt of attempts; holder and its command; the path.
        int attempt = 0;
        int attempts = 0;
        long holder = 0;
        char holderCommand[64] = {};
        char path[kTextSize] = {};
        // kScan: accounts checked of listed; a busy state file's account.
        std::int64_t checked = 0;
        std::int64_t listed = 0;
        char busyName[kTextSize] = {};
        int busyRetry = 0;
        int busyRetries = 0;
        // kBatch: the batch in flight, and the pace so far.
        BatchProgress batch{};
        std::int64_t acceptedAccounts = 0;
        std::int64_t startedNs = 0;
        std::int64_t lastAcceptedNs = 0;
        // A call under way since callStartNs, limited to callLimitNs.
        bool calling = false;
        std::int64_t callStartNs = 0;
        std::int64_t callLimitNs = 0;
        // A retry wait until retryEndNs, after attempt of attempts failed.
        bool retrying = false;
        int retryAttempt = 0;
        int retryAttempts = 0;
        std::int64_t retryEndNs = 0;
        char retryCall[kTextSize] = {};
        char retryCause[kTextSize] = {};
    };

  private:
    // Changes the frame under the lock, publishes it for the signal handlers
    // and draws it when the kind changed or the last drawing is old enough.
    template <typename Change>
    void update(Change change, bool redrawNow = false);
    void publishLocked();
    void drawLocked(std::int64_t nowNs);
    // The line as drawn at now, with its erase and carriage return.
    std::string lineAt(std::int64_t now) const;
    void eraseLocked();
    void writeAll(int fd, std::string_view bytes) const;
    std::int64_t nowNs() const;

    Setup setup_;
    mutable std::recursive_mutex mutex_;
    Frame frame_;
    Frame beforeRetry_;
    bool submitting_ = false;
    bool batchInFlight_ = false;
    std::int64_t acceptedBatches_ = 0;
    bool replyLost_ = false;
    bool undecoded_ = false;
    std::string lastCause_;
    std::string holderLine_;
    std::int64_t lastDrawNs_ = 0;
    std::string lastLine_;
    std::int64_t lastPublishNs_ = 0;
    bool drawnOnce_ = false;
    // Output of the run is being written: no redraw until the next report.
    bool heldOff_ = false;

    // Whether the line is on the screen; the signal handlers take it off.
    std::atomic<bool> shown_{false};
    std::atomic<bool> ending_{false};
    // Read by the interrupt handler: the length is set only once the bytes are in place.
    static constexpr std::size_t kInterruptNoteSize = 256;
    char interruptNote_[kInterruptNoteSize] = {};
    std::atomic<std::size_t> interruptNoteLength_{0};
    // What the handlers read: two copies, so that a handler reads a whole one
    // (`published_`) while the other is filled; `generation_` changes around
    // every fill.
    struct Published {
        Frame frame;
        char summary[512] = {};
        std::size_t summaryLength = 0;
    };
    Published copies_[2];
    std::atomic<int> published_{0};
    std::atomic<unsigned> generation_{0};
};

// The run's status line, which the signal handlers also reach. Built by
// prepareStatusLine; until startStatusLine it counts as off a terminal.
StatusLine& statusLine();

// Builds the status line before any handler could need it, and has the
// process's output and fatal exit take it off the screen first (diag's output
// hooks). Allocates; called at the start of the process, after prepareProcess.
void prepareStatusLine();

// Decides once where the line is drawn, prepares the SIGUSR1 line's writer,
// starts the redraw ticker and sets up SIGUSR1 (and, on a terminal, SIGINT and
// SIGTERM unless ignored: the summary, then the end the signal would have
// caused). The status signals are handled on the calling thread only.
void startStatusLine();

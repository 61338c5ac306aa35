/*
 * Lets a wait answer signals: SIGUSR1 asks for the current count, and on a terminal SIGINT and
 * SIGTERM end the wait with a closing message. The handlers only store a flag; answerSignals does
 * the writing, called from reading and sleep. The flags are shared by the whole process, so only
 * one WaitSignals can be in use at a time.
 */
#include "cmd/norvane-ulvo-accounts/wait-signals.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

#include <fmt/format.h>

#include "diag/diag.h"

namespace {

// Set by the handlers, read and cleared by the waiting code.
volatile sig_atomic_t g_countAsked = 0;
// The number of the signal that is to end the process, 0 for none; a later one replaces an
// earlier.
volatile sig_atomic_t g_endingSignal = 0;

// Nothing but a store, since formatting or writing through the library is not allowed in a
// handler.
void askForCount(int /*signal*/) {
    g_countAsked = 1;
}

void noteEndingSignal(int signal) {
    g_endingSignal = signal;
}

void setHandler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a sleep returns early to answer
    ::sigaction(signal, &action, nullptr);
}

// Minutes are not split into hours: 75 s gives 1:15 and 3700 s gives 61:40.
std::string elapsedText(std::chrono::steady_clock::duration elapsed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// Returns to the first column and erases to the end of the line, so a shorter text leaves no tail
// of a longer one.
constexpr std::string_view kClearLine = "\r\33[K";

}  // namespace

WaitSignals::WaitSignals(bool failover, bool terminal) : failover_(failover), terminal_(terminal) {
    // Cleared before the handlers are set, so a signal noted by an earlier wait is not answered in
    // this one.
    g_countAsked = 0;
    g_endingSignal = 0;
    setHandler(SIGUSR1, askForCount);
    if (terminal_) {
        setHandler(SIGINT, noteEndingSignal);
        setHandler(SIGTERM, noteEndingSignal);
    }
}

WaitSignals::~WaitSignals() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

std::string WaitSignals::countText() const {
    if (!haveReading_) {
        return "no reading yet";
    }
    return fmt::format("{} of {} accounts {}", reached_, total_,
                       failover_ ? "in failover state" : "out of failover state");
}

void WaitSignals::drawCount() const {
    if (terminal_ && haveReading_) {
        // No newline, so the next write that clears the line replaces the count.
        writeStderr(fmt::format("{}waiting: {}", kClearLine, countText()));
    }
}

void WaitSignals::reading(std::size_t reached, std::size_t total) {
    haveReading_ = true;
    reached_ = reached;
    total_ = total;
    drawCount();
    // Comes after the new numbers are stored, so a pending question gets this reading.
    answerSignals();
}

void WaitSignals::answerSignals() {
    const auto elapsed = elapsedText(std::chrono::steady_clock::now() - start_);
    const std::string_view clear = terminal_ ? kClearLine : "";
    // After the message the default action is restored and the signal raised again, so the process
    // ends by that signal and its parent can see which.
    if (const int signal = g_endingSignal; signal != 0) {
        const std::string left =
            haveReading_ ? fmt::format("{} of {} accounts not yet {}", total_ - reached_, total_,
                                       failover_ ? "in failover state" : "out of failover state")
                         : "no reading made";
        writeStderr(fmt::format("{}interrupted after {}: {}\n", clear, elapsed, left));
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    if (g_countAsked != 0) {
        // Cleared before writing, so a question that arrives during the write is kept for the next
        // call.
        g_countAsked = 0;
        writeStderr(fmt::format("{}waiting {}: {}\n", clear, elapsed, countText()));
        drawCount();
    }
}

void WaitSignals::sleep(std::chrono::milliseconds duration) {
    // Whole seconds are split off because tv_nsec must stay below one billion: 1500 ms becomes 1 s
    // and 500000000 ns.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    struct timespec left {};
    left.tv_sec = static_cast<time_t>(seconds.count());
    left.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds).count());
    // nanosleep stores the unslept time back into left, so the loop continues with the remainder
    // and a question does not lengthen the wait.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        answerSignals();
    }
    // Catches a signal that arrived outside the sleep itself and so did not interrupt it.
    answerSignals();
}

void WaitSignals::finish() const {
    if (terminal_ && haveReading_) {
        // Removes the drawn count so that the report that follows does not start behind it.
        writeStderr(kClearLine);
    }
}

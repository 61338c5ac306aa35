#include "cmd/norvane-ulvo-failover/status-line.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace {

constexpr std::string_view kErase = "\r\033[K";
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// The scan reports every account; its text is made for every this many.
constexpr std::size_t kScanStep = 64;
constexpr int kDefaultWidth = 80;

// Control characters would move the cursor or end the line: shown as '?'.
std::string printable(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

// text cut to at most columns characters (UTF-8 lead bytes counted), whole
// characters only.
std::string_view fitColumns(std::string_view text, int columns) {
    int used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (used == columns) {
                return text.substr(0, i);
            }
            ++used;
        }
    }
    return text;
}

// 75 -> "1:15", 3725 -> "1:02:05".
std::string clockText(std::chrono::seconds duration) {
    const auto s = std::max<std::int64_t>(duration.count(), 0);
    if (s >= 3600) {
        return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    }
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

// "1 account", "2 accounts".
std::string accountsText(std::int64_t count) {
    return fmt::format("{} account{}", count, count == 1 ? "" : "s");
}

std::string rangeText(std::int64_t first, std::int64_t last) {
    return first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
}

// A transport error in few words: libcurl's "failed to connect to HOST port
// N after M ms: couldn't connect to server" keeps its last part.
std::string shortCause(std::string_view cause) {
    if (cause.starts_with("failed to connect to ")) {
        if (const std::size_t colon = cause.rfind(": "); colon != std::string_view::npos) {
            std::string rest(cause.substr(colon + 2));
            if (!rest.empty()) {
                rest[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
            }
            return rest;
        }
    }
    return std::string(cause);
}

int stderrWidth() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) {
        return size.ws_col;
    }
    return 0;
}

std::atomic<StatusLine*> signalTarget{nullptr};

// Keeps the signals whose handlers write to the terminal away while the line
// is written and its state set, so that a handler never sees the line drawn
// but not marked as shown, or the reverse.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : {SIGUSR1, SIGINT, SIGTERM}) {
            sigaddset(&held, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t previous_;
};

void onStatusSignal(int) {
    if (StatusLine* line = signalTarget.load()) {
        line->writeSnapshot();
    }
}

// An interrupted run takes its line off the terminal and then ends as the
// signal would have ended it (the handler is reset on entry).
void onEndingSignal(int signal) {
    if (StatusLine* line = signalTarget.load()) {
        line->clear();
    }
    ::raise(signal);
}

void catchSignal(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(signal, &action, nullptr);
}

// Whether signal is ignored, as a shell leaves SIGINT for a background job.
bool ignored(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

// Nothing is drawn before the first report.
StatusLine::StatusLine(Setup setup) : setup_(std::move(setup)), text_("starting") {
    publish(text_);
}

void StatusLine::lockWait(std::string_view path, long holderPid, int attempt, int attempts) {
    set(Kind::kLock,
        holderPid > 0
            ? fmt::format("waiting for the lock {} held by process {} (attempt {} of {})", path,
                          holderPid, attempt, attempts)
            : fmt::format("waiting for the lock {} (attempt {} of {})", path, attempt, attempts));
}

void StatusLine::scan(std::size_t checked, std::size_t listed) {
    if (checked % kScanStep != 0 && checked != listed) {
        return;
    }
    set(Kind::kScan, listed > 0 ? fmt::format("checked {} of {}", checked,
                                              accountsText(static_cast<std::int64_t>(listed)))
                                : fmt::format("checked {} of the list file",
                                              accountsText(static_cast<std::int64_t>(checked))));
}

void StatusLine::authenticating() {
    set(Kind::kAuth, "authenticating with Storage Manager");
}

void StatusLine::batch(const BatchProgress& progress) {
    const Clock::time_point now = setup_.now();
    if (acceptedBatches_ == 0 && !batchInFlight_) {
        batchesStarted_ = now;
    }
    batch_ = progress;
    batchInFlight_ = true;
    replyLost_ = false;
    undecoded_ = false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - batchesStarted_);
    std::string text = fmt::format("batch {} of {}, {} of {} submitted, {} elapsed",
                                   progress.number, progress.batches, progress.submitted,
                                   accountsText(progress.total), clockText(elapsed));
    // The estimate needs a second's worth of pace.
    if (progress.submitted > 0 && elapsed.count() > 0) {
        const auto left = std::chrono::seconds(
            elapsed.count() * (progress.total - progress.submitted) / progress.submitted);
        text += fmt::format(", about {} left", clockText(left));
    }
    set(Kind::kBatch, std::move(text));
}

void StatusLine::batchAccepted() {
    if (!batchInFlight_) {
        return;
    }
    batchInFlight_ = false;
    acceptedBatches_ = batch_.number;
    acceptedAccounts_ = batch_.submitted + batch_.inBatch;
}

void StatusLine::batchFailed(std::int64_t outcomeCode) {
    undecoded_ = outcomeCode >= 200 && outcomeCode <= 299;
}

void StatusLine::replyLost() {
    replyLost_ = true;
}

void StatusLine::retryWait(int attempt, int attempts, std::string_view cause,
                           std::chrono::seconds wait) {
    if (kind_ != Kind::kRetry) {
        kindBeforeRetry_ = kind_;
        textBeforeRetry_ = text_;
    }
    const std::string next = attempt < attempts ? "next in" : "giving up in";
    set(Kind::kRetry, fmt::format("attempt {} of {} failed ({}); {} {} s", attempt, attempts,
                                  shortCause(cause), next, wait.count()));
}

void StatusLine::retryOver() {
    if (kind_ == Kind::kRetry) {
        set(kindBeforeRetry_, textBeforeRetry_);
    }
}

void StatusLine::set(Kind kind, std::string text) {
    const bool newKind = kind != kind_;
    kind_ = kind;
    text_ = printable(std::move(text));
    publish(text_);
    if (!setup_.terminal) {
        return;
    }
    if (newKind || !shown_.load() || setup_.now() - lastDraw_ >= kRedrawInterval) {
        draw();
    }
}

void StatusLine::publish(std::string_view text) {
    const int next = 1 - published_.load();
    const std::size_t n = std::min(text.size(), kSnapshotSize - 1);
    generation_.fetch_add(1);
    std::memcpy(snapshots_[next], text.data(), n);
    snapshots_[next][n] = '\n';
    snapshotLengths_[next] = n + 1;
    published_.store(next);
    generation_.fetch_add(1);
}

void StatusLine::draw() {
    const int width = setup_.width();
    // The last column is left free: writing there makes some terminals wrap.
    const int columns = (width > 1 ? width : kDefaultWidth) - 1;
    const std::string line = fmt::format("\r{}\033[K", fitColumns(text_, columns));
    const SignalsHeld held;
    writeAll(line);
    shown_.store(true);
    lastDraw_ = setup_.now();
}

void StatusLine::clear() {
    if (!shown_.load()) {
        return;  // the usual case, off a terminal above all: no system call
    }
    const SignalsHeld held;
    if (shown_.exchange(false)) {
        writeAll(kErase);
    }
}

void StatusLine::note(std::string_view text) {
    if (!setup_.terminal) {
        return;
    }
    clear();
    writeAll(printable(std::string(text)) + "\n");
}

void StatusLine::beforeFatalMessage() {
    clear();
    if (const std::string summary = failureSummary(); setup_.terminal && !summary.empty()) {
        writeAll(summary + "\n");
    }
}

std::string StatusLine::failureSummary() const {
    if (acceptedBatches_ == 0) {
        return {};
    }
    std::string summary = fmt::format("batches accepted: {} ({})", rangeText(1, acceptedBatches_),
                                      accountsText(acceptedAccounts_));
    std::int64_t nextBatch = acceptedBatches_ + 1;
    std::int64_t unsent = batch_.total - acceptedAccounts_;
    if (batchInFlight_) {
        summary +=
            fmt::format("; {}: {} ({})", replyLost_ || undecoded_ ? "outcome unknown" : "failed",
                        batch_.number, accountsText(batch_.inBatch));
        nextBatch = batch_.number + 1;
        unsent -= batch_.inBatch;
    }
    if (nextBatch <= batch_.batches) {
        summary += fmt::format("; never sent: {} ({})", rangeText(nextBatch, batch_.batches),
                               accountsText(unsent));
    }
    return summary;
}

std::string StatusLine::text() const {
    return text_;
}

void StatusLine::writeSnapshot() noexcept {
    const int savedErrno = errno;
    char copy[kSnapshotSize];
    std::size_t length = 0;
    // Another thread may fill buffers meanwhile: copy again if one was.
    for (int tries = 0; tries < 4; ++tries) {
        const unsigned generation = generation_.load();
        const int which = published_.load();
        length = snapshotLengths_[which];
        std::memcpy(copy, snapshots_[which], length);
        if (generation_.load() == generation) {
            break;
        }
    }
    if (setup_.terminal && shown_.exchange(false)) {
        writeAll(kErase);
    }
    writeAll(std::string_view(copy, length));
    errno = savedErrno;
}

void StatusLine::writeAll(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t n = ::write(setup_.fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

StatusLine& statusLine() {
    static StatusLine line({.fd = STDERR_FILENO,
                            .terminal = false,
                            .now = [] { return StatusLine::Clock::now(); },
                            .width = stderrWidth});
    return line;
}

void startStatusLine() {
    StatusLine& line = statusLine();
    line.setTerminal(::isatty(STDERR_FILENO) == 1);
    signalTarget.store(&line);
    catchSignal(SIGUSR1, onStatusSignal, SA_RESTART);
    if (line.terminal()) {
        for (const int signal : {SIGINT, SIGTERM}) {
            if (!ignored(signal)) {
                catchSignal(signal, onEndingSignal, SA_RESETHAND);
            }
        }
    }
}

void statusLockWait(std::string_view path, long holderPid, int attempt, int attempts) {
    statusLine().lockWait(path, holderPid, attempt, attempts);
}

void statusScan(std::size_t checked, std::size_t listed) {
    statusLine().scan(checked, listed);
}

void statusAuthenticating() {
    statusLine().authenticating();
}

void statusBatch(const BatchProgress& progress) {
    statusLine().batch(progress);
}

void statusBatchAccepted() {
    statusLine().batchAccepted();
}

void statusBatchFailed(std::int64_t outcomeCode) {
    statusLine().batchFailed(outcomeCode);
}

void statusReplyLost() {
    statusLine().replyLost();
}

void statusRetryWait(int attempt, int attempts, std::string_view cause, std::chrono::seconds wait) {
    statusLine().retryWait(attempt, attempts, cause, wait);
}

void statusRetryOver() {
    statusLine().retryOver();
}

void statusClear() {
    statusLine().clear();
}

void statusBeforeFatalMessage() {
    statusLine().beforeFatalMessage();
}

void statusNote(std::string_view text) {
    statusLine().note(text);
}

bool statusOnTerminal() {
    return statusLine().terminal();
}

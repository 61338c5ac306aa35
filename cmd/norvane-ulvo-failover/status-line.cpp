#include "cmd/norvane-ulvo-failover/status-line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/format.h"
#include "common/unique-fd.h"
#include "diag/diag.h"

namespace {

constexpr std::string_view kErase = "\r\033[K";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kRedrawNs = 100'000'000;  // reports drawn at most this often
constexpr int kTickMillis = 200;                 // how often the ticker looks
constexpr int kDefaultWidth = 80;

using Frame = StatusLine::Frame;
using Kind = StatusLine::Kind;

// Control characters would move the cursor or end the line: shown as '?'.
std::string printable(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

bool continuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Copies text into a fixed buffer, cut at a whole UTF-8 character if it is too long.
template <std::size_t N>
void copyText(char (&to)[N], std::string_view text) {
    std::size_t n = std::min(text.size(), N - 1);
    while (n < text.size() && n > 0 && continuationByte(text[n])) {
        --n;
    }
    std::copy_n(text.begin(), n, to);
    to[n] = '\0';
}

// Appends to a fixed buffer; what does not fit is dropped. Allocates nothing,
// so that the signal handlers can build their lines with it.
class Out {
  public:
    Out(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    Out& put(std::string_view text) {
        const std::size_t n = std::min(text.size(), capacity_ - size_);
        std::memcpy(buffer_ + size_, text.data(), n);
        size_ += n;
        return *this;
    }
    Out& number(std::int64_t value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    Out& twoDigits(std::int64_t value) {
        const char digits[2] = {static_cast<char>('0' + value / 10 % 10),
                                static_cast<char>('0' + value % 10)};
        return put(std::string_view(digits, 2));
    }
    // 75 -> "1:15", 3725 -> "1:02:05".
    Out& clock(std::int64_t seconds) {
        seconds = std::max<std::int64_t>(seconds, 0);
        if (seconds >= 3600) {
            number(seconds / 3600).put(":").twoDigits(seconds / 60 % 60);
        } else {
            number(seconds / 60);
        }
        return put(":").twoDigits(seconds % 60);
    }
    // "1 account", "2 accounts".
    Out& accounts(std::int64_t count) {
        return number(count).put(count == 1 ? " account" : " accounts");
    }
    std::string_view text() const { return {buffer_, size_}; }

  private:
    char* buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

std::int64_t wholeSeconds(std::int64_t nanos) {
    return nanos / kNanosPerSecond;
}

// "batch 3 of 24"
void batchName(const Frame& f, Out& out) {
    out.put("batch ").number(f.batch.number).put(" of ").number(f.batch.batches);
}

// "20 of 100 accounts submitted, 0:40 elapsed, about 2:40 left": the estimate
// from the pace of the accepted accounts, less the time since the last of them.
void batchProgress(const Frame& f, std::int64_t now, Out& out) {
    out.number(f.batch.submitted)
        .put(" of ")
        .accounts(f.batch.total)
        .put(" submitted, ")
        .clock(wholeSeconds(now - f.startedNs))
        .put(" elapsed");
    const std::int64_t paced = f.lastAcceptedNs - f.startedNs;
    if (f.acceptedAccounts > 0 && paced > 0) {
        const double perAccount =
            static_cast<double>(paced) / static_cast<double>(f.acceptedAccounts);
        const double left = perAccount * static_cast<double>(f.batch.total - f.acceptedAccounts) -
                            static_cast<double>(now - f.lastAcceptedNs);
        out.put(", about ")
            .clock(static_cast<std::int64_t>(std::max(left, 0.0) / kNanosPerSecond))
            .put(" left");
    }
}

// ": waiting for the reply, 0:23 of 1:00" once a call has lasted a second.
bool replyWait(const Frame& f, std::int64_t now, Out& out) {
    if (!f.calling || now - f.callStartNs < kNanosPerSecond) {
        return false;
    }
    out.put(": waiting for the reply, ")
        .clock(wholeSeconds(now - f.callStartNs))
        .put(" of ")
        .clock(wholeSeconds(f.callLimitNs));
    return true;
}

// The status at now. What changes goes first; a path goes to tail, which a
// narrow terminal cuts from its start.
void render(const Frame& f, std::int64_t now, Out& out, Out& tail) {
    if (f.retrying) {
        if (f.kind == Kind::kBatch) {
            batchName(f, out);
        } else {
            out.put(f.retryCall);
        }
        const std::int64_t left = (f.retryEndNs - now + kNanosPerSecond - 1) / kNanosPerSecond;
        out.put(": attempt ")
            .number(f.retryAttempt)
            .put(" of ")
            .number(f.retryAttempts)
            .put(" failed (")
            .put(f.retryCause)
            .put(f.retryAttempt < f.retryAttempts ? "); next in " : "); giving up in ")
            .number(std::max<std::int64_t>(left, 0))
            .put(" s");
        return;
    }
    switch (f.kind) {
        case Kind::kStart:
            out.put("starting");
            return;
        case Kind::kLock:
            out.put("lock attempt ").number(f.attempt).put(" of ").number(f.attempts);
            if (f.holder > 0) {
                out.put(", held by process ").number(f.holder);
                if (f.holderCommand[0] != '\0') {
                    out.put(" (").put(f.holderCommand).put(")");
                }
            }
            out.put(": ");
            tail.put(f.path);
            return;
        case Kind::kScan:
            out.put("checked ");
            if (f.listed > 0) {
                out.number(f.checked).put(" of ").accounts(f.listed);
            } else {
                out.accounts(f.checked).put(" of the list file");
            }
            if (f.busyRetry > 0) {
                out.put("; state file of ")
                    .put(f.busyName)
                    .put(" busy, retry ")
                    .number(f.busyRetry)
                    .put(" of ")
                    .number(f.busyRetries);
            }
            return;
        case Kind::kAuth:
            out.put("authenticating with Storage Manager");
            replyWait(f, now, out);
            return;
        case Kind::kBatch:
            batchName(f, out);
            out.put(replyWait(f, now, out) ? "; " : ", ");
            batchProgress(f, now, out);
            return;
    }
}

// The width of text in columns: UTF-8 lead bytes counted.
std::size_t columnsOf(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !continuationByte(c); }));
}

// text cut to at most columns characters from its start, whole characters only.
std::string_view headColumns(std::string_view text, std::size_t columns) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!continuationByte(text[i])) {
            if (used == columns) {
                return text.substr(0, i);
            }
            ++used;
        }
    }
    return text;
}

// text cut to its last columns characters, whole characters only.
std::string_view lastColumns(std::string_view text, std::size_t columns) {
    if (columns == 0) {
        return {};
    }
    std::size_t used = 0;
    for (std::size_t i = text.size(); i > 0; --i) {
        if (!continuationByte(text[i - 1]) && ++used == columns) {
            return text.substr(i - 1);
        }
    }
    return text;
}

// The line as drawn in columns: the head whole if it fits, the tail cut from
// its start behind an ellipsis.
std::string fitted(std::string_view head, std::string_view tail, std::size_t columns) {
    const std::size_t headWidth = columnsOf(head);
    if (headWidth + columnsOf(tail) <= columns) {
        return fmt::format("{}{}", head, tail);
    }
    if (tail.empty() || headWidth + 2 > columns) {
        return std::string(headColumns(head, columns));
    }
    return fmt::format("{}\u2026{}", head, lastColumns(tail, columns - headWidth - 1));
}

// "status 503" -> "status 503 Service Unavailable"; a transport error in few
// words: libcurl's "failed to connect to HOST port N after M ms: couldn't
// connect to server" keeps its last part.
std::string causeText(std::string_view cause) {
    static constexpr std::array<std::pair<int, std::string_view>, 21> kReasons = {{
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {413, "Content Too Large"},
        {415, "Unsupported Media Type"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {507, "Insufficient Storage"},
        {511, "Network Authentication Required"},
    }};
    if (cause.starts_with("status ")) {
        int code = 0;
        const std::string_view digits = cause.substr(7);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            for (const auto& [known, reason] : kReasons) {
                if (known == code) {
                    return fmt::format("status {} {}", code, reason);
                }
            }
        }
        return std::string(cause);
    }
    if (cause.starts_with("failed to connect to ")) {
        if (const std::size_t colon = cause.rfind(": "); colon != std::string_view::npos) {
            std::string rest(cause.substr(colon + 2));
            if (!rest.empty()) {
                rest[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
                return showName(rest);
            }
        }
    }
    return showName(cause);
}

std::string accountsText(std::int64_t count) {
    return fmt::format("{} account{}", count, count == 1 ? "" : "s");
}

std::string rangeText(std::int64_t first, std::int64_t last) {
    return first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
}

// The account of a state file path ".../<account>/.info".
std::string_view accountOfStateFile(std::string_view path) {
    std::string_view dir =
        path.substr(0, path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/'));
    return dir.substr(dir.rfind('/') == std::string_view::npos ? 0 : dir.rfind('/') + 1);
}

// Opens descriptor fd of this process again as a description of its own,
// non-blocking, so that the run's own writes to fd keep waiting as they
// should. -1 when it cannot be opened (no /proc, no descriptor left).
int reopenNonBlocking(int fd) {
    char path[32] = "/proc/self/fd/";
    constexpr std::size_t kPrefix = sizeof "/proc/self/fd/" - 1;
    const auto end = std::to_chars(path + kPrefix, path + sizeof path - 1, fd).ptr;
    *end = '\0';
    // The link names this process's own descriptor: nothing else is opened.
    return ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Writes bytes without ever waiting for room: what cannot be written at once
// is dropped.
void writeAtOnce(int fd, StatusLine::ReportWrite how, std::string_view bytes) {
    if (how == StatusLine::ReportWrite::kReopen) {
        const UniqueFd own(reopenNonBlocking(fd));
        if (own.valid()) {
            writeAtOnce(own.get(), StatusLine::ReportWrite::kWrite, bytes);
            return;
        }
        how = StatusLine::ReportWrite::kIfWritable;
    }
    if (how == StatusLine::ReportWrite::kIfWritable) {
        pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) {
            return;
        }
    }
    while (!bytes.empty()) {
        const ssize_t n = how == StatusLine::ReportWrite::kSend
                              ? ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || how == StatusLine::ReportWrite::kIfWritable) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Keeps the status signals away while the line is written and its state set,
// so that a handler never sees the line drawn but not marked as shown, or the
// reverse.
sigset_t statusSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGUSR1, SIGINT, SIGTERM}) {
        sigaddset(&set, signal);
    }
    return set;
}

class SignalsHeld {
  public:
    SignalsHeld() {
        const sigset_t held = statusSignals();
        ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t previous_{};
};

}  // namespace

StatusLine::StatusLine(Setup setup) : setup_(std::move(setup)) {
    publishLocked();
}

std::int64_t StatusLine::nowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(setup_.now().time_since_epoch())
        .count();
}

template <typename Change>
void StatusLine::update(Change change, bool redrawNow) {
    const std::lock_guard lock(mutex_);
    const Kind before = frame_.kind;
    const bool wasRetrying = frame_.retrying;
    change();
    const std::int64_t now = nowNs();
    const bool newKind = frame_.kind != before || frame_.retrying != wasRetrying;
    if (newKind || redrawNow || now - lastPublishNs_ >= kRedrawNs) {
        publishLocked();
        lastPublishNs_ = now;
    }
    if (setup_.terminal && !ending_.load() &&
        (newKind || redrawNow || !shown_.load() || now - lastDrawNs_ >= kRedrawNs)) {
        drawLocked(now);
    }
}

void StatusLine::lockWait(std::string_view path, long holderPid, int attempt, int attempts) {
    const std::string command = holderPid > 0 ? showName(setup_.commandOf(holderPid)) : "";
    const std::string shownPath = showName(path);
    std::string holderLine =
        holderPid > 0
            ? fmt::format("process {}{} held the lock {} for all {} attempts", holderPid,
                          command.empty() ? "" : fmt::format(" ({})", command), shownPath, attempts)
            : "";
    update([&] {
        frame_.kind = Kind::kLock;
        frame_.attempt = attempt;
        frame_.attempts = attempts;
        frame_.holder = holderPid;
        copyText(frame_.holderCommand, command);
        copyText(frame_.path, shownPath);
        holderLine_ = std::move(holderLine);
    });
}

void StatusLine::scan(std::size_t checked, std::size_t listed) {
    update([&] {
        if (frame_.kind != Kind::kScan || frame_.checked != static_cast<std::int64_t>(checked)) {
            frame_.busyRetry = 0;
        }
        frame_.kind = Kind::kScan;
        frame_.checked = static_cast<std::int64_t>(checked);
        frame_.listed = static_cast<std::int64_t>(listed);
    });
}

void StatusLine::stateFileBusy(std::string_view path, int retry, int retries) {
    const std::string name = showName(accountOfStateFile(path));
    update(
        [&] {
            if (frame_.kind != Kind::kScan) {
                frame_.kind = Kind::kScan;
                frame_.checked = 0;
                frame_.listed = 1;
            }
            copyText(frame_.busyName, name);
            frame_.busyRetry = retry;
            frame_.busyRetries = retries;
        },
        true);
}

void StatusLine::authenticating() {
    update([&] {
        submitting_ = true;
        frame_.kind = Kind::kAuth;
    });
}

void StatusLine::batch(const BatchProgress& progress) {
    const std::int64_t now = nowNs();
    update(
        [&] {
            submitting_ = true;
            if (acceptedBatches_ == 0 && !batchInFlight_) {
                frame_.startedNs = now;
                frame_.lastAcceptedNs = now;
            }
            frame_.kind = Kind::kBatch;
            frame_.batch = progress;
            batchInFlight_ = true;
            replyLost_ = false;
            undecoded_ = false;
            lastCause_.clear();
        },
        true);
}

void StatusLine::batchAccepted() {
    const std::int64_t now = nowNs();
    update([&] {
        if (!batchInFlight_) {
            return;
        }
        batchInFlight_ = false;
        acceptedBatches_ = frame_.batch.number;
        frame_.acceptedAccounts = frame_.batch.submitted + frame_.batch.inBatch;
        frame_.lastAcceptedNs = now;
    });
}

void StatusLine::batchFailed(std::int64_t outcomeCode) {
    std::string cause = outcomeCode >= 100 && outcomeCode <= 599
                            ? causeText(fmt::format("status {}", outcomeCode))
                            : "";
    update([&] {
        undecoded_ = outcomeCode >= 200 && outcomeCode <= 299;
        if (!cause.empty() && !undecoded_) {
            lastCause_ = std::move(cause);
        }
    });
}

void StatusLine::replyLost() {
    update([&] { replyLost_ = true; });
}

void StatusLine::callStarted(std::chrono::milliseconds limit) {
    const std::int64_t now = nowNs();
    update([&] {
        frame_.calling = true;
        frame_.callStartNs = now;
        frame_.callLimitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    });
}

void StatusLine::callEnded() {
    update([&] { frame_.calling = false; });
}

void StatusLine::retryWait(std::string_view call, int attempt, int attempts, std::string_view cause,
                           std::chrono::seconds wait) {
    const std::string shownCause = causeText(cause);
    const std::string shownCall = showName(call);
    const std::int64_t end =
        nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    update(
        [&] {
            frame_.retrying = true;
            frame_.retryAttempt = attempt;
            frame_.retryAttempts = attempts;
            frame_.retryEndNs = end;
            copyText(frame_.retryCall, shownCall);
            copyText(frame_.retryCause, shownCause);
            lastCause_ = shownCause;
        },
        true);
}

void StatusLine::retryOver() {
    update([&] { frame_.retrying = false; });
}

void StatusLine::publishLocked() {
    std::string summary = failureSummary(true);
    const int next = 1 - published_.load();
    Published& copy = copies_[next];
    generation_.fetch_add(1);
    copy.frame = frame_;
    const std::size_t n = std::min(summary.size(), sizeof copy.summary);
    std::memcpy(copy.summary, summary.data(), n);
    copy.summaryLength = n;
    published_.store(next);
    generation_.fetch_add(1);
}

std::string StatusLine::lineAt(std::int64_t now) const {
    char head[1024];
    char tail[sizeof Frame::path];
    Out out(head, sizeof head);
    Out rest(tail, sizeof tail);
    render(frame_, now, out, rest);
    const int width = setup_.width();
    // The last column is left free: writing there makes some terminals wrap.
    const auto columns = static_cast<std::size_t>((width > 1 ? width : kDefaultWidth) - 1);
    return fmt::format("\r{}{}", printable(fitted(out.text(), rest.text(), columns)), "\033[K");
}

void StatusLine::drawLocked(std::int64_t now) {
    std::string line = lineAt(now);
    const SignalsHeld held;
    writeAll(setup_.fd, line);
    lastLine_ = std::move(line);
    shown_.store(true);
    heldOff_ = false;
    drawnOnce_ = true;
    lastDrawNs_ = now;
}

void StatusLine::eraseLocked() {
    if (!shown_.load()) {
        return;  // the usual case, off a terminal above all: no system call
    }
    const SignalsHeld held;
    if (shown_.exchange(false)) {
        writeAll(setup_.fd, kErase);
    }
}

void StatusLine::clear() {
    const std::lock_guard lock(mutex_);
    heldOff_ = true;
    eraseLocked();
}

void StatusLine::tick() {
    const std::lock_guard lock(mutex_);
    if (!setup_.terminal || ending_.load() || heldOff_ || !drawnOnce_) {
        return;
    }
    const std::int64_t now = nowNs();
    if (!shown_.load() || lineAt(now) != lastLine_) {
        publishLocked();
        drawLocked(now);
    }
}

void StatusLine::note(std::string_view text) {
    if (!setup_.terminal) {
        return;
    }
    const std::string line = printable(std::string(text)) + "\n";
    const std::lock_guard lock(mutex_);
    heldOff_ = true;
    eraseLocked();
    writeAll(setup_.fd, line);
}

void StatusLine::beforeFatalMessage() {
    std::string summary = failureSummary();
    const std::lock_guard lock(mutex_);
    ending_.store(true);
    heldOff_ = true;
    eraseLocked();
    if (!setup_.terminal) {
        return;
    }
    if (summary.empty() && frame_.kind == Kind::kLock) {
        summary = holderLine_;
    }
    if (!summary.empty()) {
        writeAll(setup_.fd, summary + "\n");
    }
}

std::string StatusLine::failureSummary(bool interrupted) const {
    if (!submitting_) {
        return {};
    }
    const std::string mark = interrupted ? "interrupted; " : "";
    if (frame_.kind != Kind::kBatch) {
        return mark +
               (interrupted ? "nothing submitted" : "nothing submitted: authentication failed");
    }
    const BatchProgress& batch = frame_.batch;
    std::string summary = acceptedBatches_ > 0 ? fmt::format("batches accepted: {} ({})",
                                                             rangeText(1, acceptedBatches_),
                                                             accountsText(frame_.acceptedAccounts))
                                               : std::string("no batch accepted");
    std::int64_t nextBatch = acceptedBatches_ + 1;
    std::int64_t unsent = batch.total - frame_.acceptedAccounts;
    if (batchInFlight_) {
        const bool unknown = interrupted || replyLost_ || undecoded_;
        summary += fmt::format("; {}: {} ({}{})", unknown ? "outcome unknown" : "failed",
                               batch.number, accountsText(batch.inBatch),
                               unknown || lastCause_.empty() ? "" : ", " + lastCause_);
        nextBatch = batch.number + 1;
        unsent -= batch.inBatch;
    }
    if (nextBatch <= batch.batches) {
        summary += fmt::format("; never sent: {} ({})", rangeText(nextBatch, batch.batches),
                               accountsText(unsent));
    }
    return mark + summary;
}

std::string StatusLine::text() const {
    const std::lock_guard lock(mutex_);
    char head[1024];
    char tail[sizeof Frame::path];
    Out out(head, sizeof head);
    Out rest(tail, sizeof tail);
    render(frame_, nowNs(), out, rest);
    return printable(fmt::format("{}{}", out.text(), rest.text()));
}

void StatusLine::writeSnapshot() noexcept {
    const int savedErrno = errno;
    Published copy;
    // Another thread may fill the copies meanwhile: copy again if one was.
    for (int tries = 0; tries < 4; ++tries) {
        const unsigned generation = generation_.load();
        std::memcpy(&copy, &copies_[published_.load()], sizeof copy);
        if (generation_.load() == generation) {
            break;
        }
    }
    char head[1100];
    char tail[sizeof Frame::path];
    Out out(head, sizeof head - 1);
    Out rest(tail, sizeof tail);
    render(copy.frame, nowNs(), out, rest);
    out.put(rest.text());
    for (std::size_t i = 0; i < out.text().size(); ++i) {
        if (static_cast<unsigned char>(head[i]) < 0x20 || head[i] == 0x7F) {
            head[i] = '?';
        }
    }
    out.put("\n");
    if (setup_.terminal && setup_.reportSharesLine && shown_.exchange(false)) {
        writeAll(setup_.fd, kErase);
    }
    writeAtOnce(setup_.reportFd >= 0 ? setup_.reportFd : setup_.fd, setup_.reportWrite, out.text());
    errno = savedErrno;
}

void StatusLine::writeInterrupted() noexcept {
    const int savedErrno = errno;
    ending_.store(true);
    if (shown_.exchange(false)) {
        writeAll(setup_.fd, kErase);
    }
    const Published& copy = copies_[published_.load()];
    if (setup_.terminal && copy.summaryLength > 0) {
        writeAll(setup_.fd, std::string_view(copy.summary, copy.summaryLength));
        writeAll(setup_.fd, "\n");
    }
    if (const std::size_t length = interruptNoteLength_.load(); setup_.terminal && length > 0) {
        writeAll(setup_.fd, std::string_view(interruptNote_, length));
    }
    errno = savedErrno;
}

void StatusLine::setInterruptNote(std::string_view text) {
    interruptNoteLength_.store(0);
    const std::size_t length = std::min(text.size(), kInterruptNoteSize);
    text.copy(interruptNote_, length);
    interruptNoteLength_.store(length);
}

void StatusLine::writeAll(int fd, std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void StatusLine::configure(Setup setup) {
    const std::lock_guard lock(mutex_);
    setup_ = std::move(setup);
}

namespace {

std::atomic<StatusLine*> g_signalTarget{nullptr};
std::atomic<pid_t> g_mainThread{0};
// Whether the run's text written to standard output (index 1) or standard
// error (2) lands on the line's screen.
std::array<std::atomic<bool>, 3> g_sharesScreen{};

// A status signal the kernel gave to another thread (libcurl's resolver
// starts threads of its own) goes on to the main thread, and that thread
// keeps the status signals away from then on. Returns whether this is the
// main thread.
bool onMainThread(int signal) {
    const pid_t main = g_mainThread.load();
    if (::gettid() == main) {
        return true;
    }
    const sigset_t held = statusSignals();
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
    ::tgkill(::getpid(), main, signal);
    return false;
}

void onStatusSignal(int signal) {
    const int savedErrno = errno;
    if (onMainThread(signal)) {
        if (StatusLine* line = g_signalTarget.load()) {
            line->writeSnapshot();
        }
    }
    errno = savedErrno;
}

// An interrupted run takes its line off the terminal, tells what became of
// the batches, and then ends as the signal would have ended it.
void onEndingSignal(int signal) {
    if (!onMainThread(signal)) {
        return;
    }
    if (StatusLine* line = g_signalTarget.load()) {
        line->writeInterrupted();
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(signal, &byDefault, nullptr);
    ::raise(signal);
}

void catchSignal(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = statusSignals();
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

// Whether signal is ignored, as a shell leaves SIGINT for a background job.
bool ignored(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

int widthOf(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0) {
        return size.ws_col;
    }
    return 0;
}

// The command name of process pid, from /proc.
std::string commandOf(long pid) {
    std::ifstream comm(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(comm, name);
    return name;
}

// How the SIGUSR1 line reaches standard error without waiting, and without
// making the run's own writes there non-blocking: a pipe or a terminal is
// opened again for each line as a description of its own, non-blocking (no
// descriptor is kept for it); a socket is sent to with MSG_DONTWAIT; a file
// or other device is written as it is. Where the reopening fails, the line is
// written only when poll() sees room.
StatusLine::ReportWrite reportWriter() {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) {
        return StatusLine::ReportWrite::kIfWritable;
    }
    if (S_ISSOCK(st.st_mode)) {
        return StatusLine::ReportWrite::kSend;
    }
    if (S_ISFIFO(st.st_mode) || ::isatty(STDERR_FILENO) == 1) {
        return StatusLine::ReportWrite::kReopen;
    }
    return StatusLine::ReportWrite::kWrite;
}

// Redraws a waiting line as its clock moves; a thread of its own, since the
// main thread sits in the wait itself.
void runTicker(StatusLine* line) {
    for (;;) {
        ::poll(nullptr, 0, kTickMillis);
        line->tick();
    }
}

// The output hooks: the line taken off before the process's own text.
void clearLine() {
    statusLine().clear();
}

// Erases the line if the text about to be written to fd would land on its
// screen.
void clearLineBefore(int fd) {
    if (fd >= 0 && static_cast<std::size_t>(fd) < g_sharesScreen.size() &&
        g_sharesScreen[static_cast<std::size_t>(fd)].load()) {
        statusLine().clear();
    }
}

// Erases the line and, on a terminal, writes the failure summary.
void endLineBeforeFatalMessage() {
    statusLine().beforeFatalMessage();
}

}  // namespace

StatusLine& statusLine() {
    // Never destroyed: the ticker and the handlers may use it until the very end.
    static StatusLine& line = *new StatusLine({.fd = STDERR_FILENO,
                                               .terminal = false,
                                               .reportFd = -1,
                                               .reportWrite = StatusLine::ReportWrite::kWrite,
                                               .reportSharesLine = true,
                                               .now = [] { return StatusLine::Clock::now(); },
                                               .width = [] { return 0; },
                                               .commandOf = commandOf});
    return line;
}

void prepareStatusLine() {
    (void)statusLine();
    setOutputHooks({.clear = clearLine,
                    .beforeWriting = clearLineBefore,
                    .beforeFatalMessage = endLineBeforeFatalMessage});
}

void startStatusLine() {
    StatusLine& line = statusLine();
    const bool errTerminal = ::isatty(STDERR_FILENO) == 1;
    const bool outTerminal = ::isatty(STDOUT_FILENO) == 1;
    const int lineFd = errTerminal ? STDERR_FILENO : STDOUT_FILENO;
    const StatusLine::ReportWrite reportWrite = reportWriter();
    line.configure({.fd = lineFd,
                    .terminal = errTerminal || outTerminal,
                    .reportFd = STDERR_FILENO,
                    .reportWrite = reportWrite,
                    .reportSharesLine = errTerminal,
                    .now = [] { return StatusLine::Clock::now(); },
                    .width = [lineFd] { return widthOf(lineFd); },
                    .commandOf = commandOf});
    g_sharesScreen[STDOUT_FILENO].store(line.terminal() &&
                                        (lineFd == STDOUT_FILENO || outTerminal));
    g_sharesScreen[STDERR_FILENO].store(line.terminal() &&
                                        (lineFd == STDERR_FILENO || errTerminal));
    g_mainThread.store(::gettid());
    g_signalTarget.store(&line);
    if (line.terminal()) {
        // Started with the status signals held, which the ticker keeps.
        const SignalsHeld held;
        std::thread(runTicker, &line).detach();
    }
    catchSignal(SIGUSR1, onStatusSignal);
    if (line.terminal()) {
        for (const int signal : {SIGINT, SIGTERM}) {
            if (!ignored(signal)) {
                catchSignal(signal, onEndingSignal);
            }
        }
    }
}

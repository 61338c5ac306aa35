/*
 * Checks the text, the drawing and the closing messages of a status line without a real terminal
 * or real time. The fixture gives the line a pipe to write to and functions that return its clock
 * and width; a test reports steps, moves the clock and reads the bytes written since its last
 * look. Parameterised tests cover the text of a step, the summary after a failure and the message
 * after an interrupt, and get their steps as functions run on the line. Draining the pipe between
 * actions matters, because leftover drawings would mix with the bytes under test.
 */
#include "cmd/norvane-ulvo-failover/status-line.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Goes to the first column, then erases to the end of the line. A drawing puts its text between
// these two parts, so it erases just the leftovers of a longer earlier text; the pair on its own
// takes the line off.
constexpr std::string_view kErase = "\r\033[K";

// A status line writing to a pipe, with a clock the test moves and a terminal
// width it sets.
class StatusLineTest : public testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        // Non-blocking, since the test itself holds the write end open: reading the empty pipe
        // then fails at once instead of waiting, which is how written() finds the end.
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        readFd_ = fds[0];
        writeFd_ = fds[1];
    }
    void TearDown() override {
        close(readFd_);
        close(writeFd_);
    }

    std::unique_ptr<StatusLine> make(bool terminal) {
        // The clock and the width are read through the fixture whenever the line asks, so a change
        // to now_ or width_ takes effect on a line already made. The command name is built from
        // the number, 4711 giving cmd-4711, so no real process is looked up.
        return std::make_unique<StatusLine>(StatusLine::Setup{
            .fd = writeFd_,
            .terminal = terminal,
            .now = [this] { return now_; },
            .width = [this] { return width_; },
            .commandOf = [](long pid) { return "cmd-" + std::to_string(pid); },
        });
    }

    // What was written since the last call.
    std::string written() {
        std::string bytes;
        char buf[4096];
        // Ends on the failed read of the empty pipe; the result is an empty string when nothing
        // was written.
        for (ssize_t n; (n = read(readFd_, buf, sizeof buf)) > 0;) {
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    StatusLine::Clock::time_point now_{};
    int width_ = 200;
    int readFd_ = -1;
    int writeFd_ = -1;
};

struct TextCase {
    std::string name;
    std::function<void(StatusLine&)> report;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusTextTest : public StatusLineTest, public testing::WithParamInterface<TextCase> {};

TEST_P(StatusTextTest, TellsTheStep) {
    // Off a terminal a report is kept but not drawn, so text() tells the step while the pipe stays
    // empty.
    auto line = make(false);
    GetParam().report(*line);
    EXPECT_EQ(line->text(), GetParam().text);
    EXPECT_EQ(written(), "");
}

// 20 accounts are already submitted, but the tests that use this batch don't call batchAccepted()
// before it, so their texts hold no estimate of the time left.
const BatchProgress kBatch3of10{
    .number = 3, .batches = 10, .submitted = 20, .inBatch = 10, .total = 100};

INSTANTIATE_TEST_SUITE_P(
    Steps, StatusTextTest,
    testing::Values(
        TextCase{"Start", [](StatusLine&) {}, "starting"},
        // What changes goes first, the path last.
        TextCase{"LockHeld", [](StatusLine& s) { s.lockWait("/r/var/lock/-x.lock", 4711, 7, 60); },
                 "lock attempt 7 of 60, held by process 4711 (cmd-4711): /r/var/lock/-x.lock"},
        TextCase{"LockHolderUnknown", [](StatusLine& s) { s.lockWait("/l", 0, 1, 60); },
                 "lock attempt 1 of 60: /l"},
        TextCase{"ScanOfAListing", [](StatusLine& s) { s.scan(128, 20000); },
                 "checked 128 of 20000 accounts"},
        TextCase{"ScanOfAListFile", [](StatusLine& s) { s.scan(64, 0); },
                 "checked 64 accounts of the list file"},
        // Every account counts; drawing is what is limited, by time.
        TextCase{"ScanBetweenDrawings",
                 [](StatusLine& s) {
                     s.scan(64, 100);
                     s.scan(65, 100);
                 },
                 "checked 65 of 100 accounts"},
        TextCase{"BusyStateFile",
                 [](StatusLine& s) {
                     s.scan(10, 0);
                     // The account is named after the directory that holds the state file. The
                     // retry is added to the scan's text, so the count checked so far stays
                     // visible.
                     s.stateFileBusy("/r/var/files/acc-0000010/.info", 3, 5);
                 },
                 "checked 10 accounts of the list file; state file of acc-0000010 busy, retry 3 "
                 "of 5"},
        TextCase{"BusyStateFileRetriedAndDone",
                 [](StatusLine& s) {
                     s.scan(10, 20);
                     s.stateFileBusy("/r/var/files/acc-0000010/.info", 1, 5);
                     // The next account checked drops the busy text; without that, a retry already
                     // over would go on showing.
                     s.scan(11, 20);
                 },
                 "checked 11 of 20 accounts"},
        TextCase{"BusyStateFileOfTheSingleAccount",
                 [](StatusLine& s) { s.stateFileBusy("/r/var/files/a\nb/.info", 1, 5); },
                 "checked 0 of 1 account; state file of a\\nb busy, retry 1 of 5"},
        TextCase{
            "FirstBatch",
            [](StatusLine& s) { s.batch({.number = 1, .batches = 1, .inBatch = 1, .total = 1}); },
            "batch 1 of 1, 0 of 1 account submitted, 0:00 elapsed"},
        TextCase{"RetryWaitOfACall",
                 [](StatusLine& s) {
                     s.authenticating();
                     // Outside a batch the call itself names the wait, and a known status gets its
                     // reason phrase.
                     s.retryWait("POST /api/2/idp/token", 2, 4, "status 503", 2s);
                 },
                 "POST /api/2/idp/token: attempt 2 of 4 failed (status 503 Service Unavailable); "
                 "next in 2 s"},
        TextCase{"RetryWaitOfABatch",
                 [](StatusLine& s) {
                     s.batch(kBatch3of10);
                     // Inside a batch the batch takes the place of the call. 599 has no standard
                     // reason phrase and shows as the bare number.
                     s.retryWait("POST /x", 1, 4, "status 599", 1s);
                 },
                 "batch 3 of 10: attempt 1 of 4 failed (status 599); next in 1 s"},
        TextCase{"RetryWaitAfterTheLastAttempt",
                 [](StatusLine& s) {
                     // Of the transport error just the last part is shown, with a small first
                     // letter. The fourth of 4 attempts reads as giving up, although a wait of 8 s
                     // still follows.
                     s.retryWait("GET /api/2/users/me", 4, 4,
                                 "failed to connect to localhost port 1 after 0 ms: Couldn't "
                                 "connect to server",
                                 8s);
                 },
                 "GET /api/2/users/me: attempt 4 of 4 failed (couldn't connect to server); giving "
                 "up in 8 s"},
        TextCase{"RetryOverBringsBackTheStep",
                 [](StatusLine& s) {
                     s.authenticating();
                     s.retryWait("POST /t", 1, 4, "status 500", 1s);
                     s.retryWait("POST /t", 2, 4, "status 500", 2s);
                     // Ends the wait and brings back the step set before the retries, here
                     // authenticating.
                     s.retryOver();
                 },
                 "authenticating with Storage Manager"},
        // Text from outside the run shows with escapes.
        TextCase{"ControlCharactersShowEscaped",
                 [](StatusLine& s) { s.lockWait("/a\nb\033c\xff", 0, 1, 1); },
                 "lock attempt 1 of 1: /a\\nb\\x1bc\\xff"}),
    [](const auto& tc) { return tc.param.name; });

TEST_F(StatusLineTest, BatchesTellElapsedAndRemainingTimeFromExactTimes) {
    auto line = make(false);
    line->batch({.number = 1, .batches = 10, .submitted = 0, .inBatch = 10, .total = 100});
    now_ += 500ms;
    line->batchAccepted();
    // 10 accounts in 0.5 s: 90 more take 4.5 s.
    line->batch({.number = 2, .batches = 10, .submitted = 10, .inBatch = 10, .total = 100});
    // Times are cut to whole seconds, not rounded: 0.5 s elapsed shows as 0:00 and 4.5 s left as
    // 0:04.
    EXPECT_EQ(line->text(),
              "batch 2 of 10, 10 of 100 accounts submitted, 0:00 elapsed, about 0:04 left");
    // The clock moves while the reply is awaited, and the estimate with it.
    now_ += 2s;
    // Now 2.5 s have elapsed and 4.5 - 2 = 2.5 s are left, so both show as 0:02.
    EXPECT_EQ(line->text(),
              "batch 2 of 10, 10 of 100 accounts submitted, 0:02 elapsed, about 0:02 left");
    line->batchAccepted();
    now_ += 3600s;
    // An hour passes between the acceptance and this batch: 2.5 s + 3600 s shows as 1:00:02. The
    // estimate made from the first 2.5 s has long run out, and it stops at 0:00 instead of going
    // below.
    line->batch({.number = 3, .batches = 10, .submitted = 20, .inBatch = 10, .total = 100});
    EXPECT_EQ(line->text(),
              "batch 3 of 10, 20 of 100 accounts submitted, 1:00:02 elapsed, about 0:00 left");
}

TEST_F(StatusLineTest, TellsAReplyAwaitedForASecondOrMore) {
    auto line = make(false);
    line->batch(kBatch3of10);
    line->callStarted(60s);
    // One millisecond short of a second, so the wait isn't mentioned yet.
    now_ += 999ms;
    EXPECT_EQ(line->text(), "batch 3 of 10, 20 of 100 accounts submitted, 0:00 elapsed");
    // 22.999 s in all, cut to 0:22; the 60 s given to callStarted() show as the limit of 1:00. The
    // wait, which changes, moves ahead of the counts.
    now_ += 22s;
    EXPECT_EQ(line->text(),
              "batch 3 of 10: waiting for the reply, 0:22 of 1:00; 20 of 100 "
              "accounts submitted, 0:22 elapsed");
    line->callEnded();
    line->authenticating();
    // A new call counts from zero with its own limit: 5 s of 90 s, although the clock already
    // stands at almost 28 s.
    line->callStarted(90s);
    now_ += 5s;
    EXPECT_EQ(line->text(),
              "authenticating with Storage Manager: waiting for the reply, 0:05 of 1:30");
}

TEST_F(StatusLineTest, OnATerminalIsRewrittenInPlaceAndErased) {
    auto line = make(true);
    line->scan(0, 200);
    EXPECT_EQ(written(), "\rchecked 0 of 200 accounts\033[K");
    // Within 100 ms the same step is not drawn again, after it is.
    line->scan(1, 200);
    EXPECT_EQ(written(), "");
    // At exactly 100 ms after the last drawing the line may be drawn again; the count of 1 held
    // back before is skipped for good.
    now_ += 100ms;
    line->scan(2, 200);
    EXPECT_EQ(written(), "\rchecked 2 of 200 accounts\033[K");
    // A new step is drawn at once.
    line->authenticating();
    EXPECT_EQ(written(), "\rauthenticating with Storage Manager\033[K");
    line->clear();
    EXPECT_EQ(written(), kErase);
    // Nothing is shown any more, so a second erase writes nothing.
    line->clear();
    EXPECT_EQ(written(), "");
    // Once erased it comes back with the next report.
    line->retryWait("GET /m", 1, 4, "status 503", 1s);
    EXPECT_EQ(
        written(),
        "\rGET /m: attempt 1 of 4 failed (status 503 Service Unavailable); next in 1 s\033[K");
    // A note takes the line off before it writes and ends with a newline, so no status text is
    // left beside it.
    line->note("left out 1 account: 1 without a state file");
    EXPECT_EQ(written(), fmt::format("{}left out 1 account: 1 without a state file\n", kErase));
}

TEST_F(StatusLineTest, TickerRedrawsAWaitOnceASecondUntilOutputIsWritten) {
    auto line = make(true);
    line->tick();
    EXPECT_EQ(written(), "");  // nothing shown yet
    line->batch({.number = 1, .batches = 2, .inBatch = 1, .total = 2});
    line->callStarted(60s);
    written();
    now_ += 500ms;
    line->tick();
    EXPECT_EQ(written(), "");  // the text has not changed
    now_ += 500ms;
    // A full second of waiting changes the text to 0:01, and that change is what makes the tick
    // draw.
    line->tick();
    EXPECT_EQ(written(),
              "\rbatch 1 of 2: waiting for the reply, 0:01 of 1:00; 0 of 2 accounts "
              "submitted, 0:01 elapsed\033[K");
    // Output of the run took the line off: it stays off until the next report.
    line->clear();
    written();
    // Five more seconds would change the text, but the ticker doesn't bring a cleared line back;
    // it would otherwise land in the middle of the run's output.
    now_ += 5s;
    line->tick();
    EXPECT_EQ(written(), "");
}

TEST_F(StatusLineTest, LockWaitAt80ColumnsKeepsWhatChangesAndCutsThePathFromItsStart) {
    // One column stays free, which leaves 79: the part before the path takes 55, the ellipsis 1
    // and the end of the path 23.
    width_ = 80;
    auto line = make(true);
    line->lockWait("/srv/gateway-root/var/lock/-norvane-ulvo-failover.lock", 4711, 7, 60);
    const std::string drawn = written();
    EXPECT_EQ(drawn,
              "\rlock attempt 7 of 60, held by process 4711 (cmd-4711): "
              "\u2026vane-ulvo-failover.lock\033[K");
    // 19 columns don't even hold the attempt count, so the text is cut at its end, 60 becoming 6,
    // and neither path nor ellipsis appears. The clock has to move as well, since the same step
    // isn't drawn again within 100 ms.
    width_ = 20;
    now_ += 1s;
    line->lockWait("/p", 4711, 8, 60);
    EXPECT_EQ(written(), "\rlock attempt 8 of 6\033[K");
}

TEST_F(StatusLineTest, FitsTheTerminalWidthInWholeCharacters) {
    width_ = 25;
    auto line = make(true);
    // Each accented letter takes two bytes but one column, so a cut that counted bytes could split
    // a letter.
    line->lockWait("/\xc3\xa9\xc3\xa9\xc3\xa9", 0, 1, 1);
    // 24 columns, the last one left free: 21 for the text, one for the
    // ellipsis, two for the end of the path.
    EXPECT_EQ(written(), "\rlock attempt 1 of 1: \u2026\xc3\xa9\xc3\xa9\033[K");
    // A width of 0 leaves the text uncut. The scan is a new step, so it is drawn although the
    // clock hasn't moved.
    width_ = 0;
    line->scan(0, 1);
    EXPECT_EQ(written(), "\rchecked 0 of 1 account\033[K");
}

TEST_F(StatusLineTest, OffATerminalWritesNothingButTheSignalLine) {
    auto line = make(false);
    line->lockWait("/l", 1, 1, 60);
    line->batch(kBatch3of10);
    // Notes are for terminals too: off one this writes nothing, and standard error keeps its
    // ordinary bytes.
    line->note("left out 1 account");
    line->clear();
    now_ += 2s;
    line->tick();
    line->beforeFatalMessage();
    EXPECT_EQ(written(), "");
    // Built from the time of the signal.
    now_ += 61s;
    // 2 s + 61 s since the batch was reported make 1:03.
    line->writeSnapshot();
    EXPECT_EQ(written(), "batch 3 of 10, 20 of 100 accounts submitted, 1:03 elapsed\n");
}

TEST_F(StatusLineTest, SignalLineOnATerminalTakesTheLineOffFirst) {
    auto line = make(true);
    line->authenticating();
    written();
    line->writeSnapshot();
    EXPECT_EQ(written(), fmt::format("{}authenticating with Storage Manager\n", kErase));
    // The line is no longer shown: nothing to erase, and the next report draws it.
    line->clear();
    EXPECT_EQ(written(), "");
    // The same step at the same time would be held back by the 100 ms limit; it is drawn because
    // no line is on the screen.
    line->authenticating();
    EXPECT_EQ(written(), "\rauthenticating with Storage Manager\033[K");
}

// Standard error a pipe nobody reads: the line is dropped, and the pipe's
// own description stays blocking for the run's writes.
TEST_F(StatusLineTest, SignalLineThatCannotBeWrittenAtOnceIsDropped) {
    // Both ways of writing the signal line have to keep the same rule, so the whole sequence runs
    // once for each, with a fresh pipe.
    for (const auto how :
         {StatusLine::ReportWrite::kReopen, StatusLine::ReportWrite::kIfWritable}) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        // Opening through /proc makes a new open file description, so O_NONBLOCK stays with
        // filler. A dup() would share its flags with fds[1] and make the run's own writes
        // non-blocking as well.
        const int filler =
            open(fmt::format("/proc/self/fd/{}", fds[1]).c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(filler, 0);
        const std::string block(4096, 'x');
        std::size_t filled = 0;
        // Writes until the pipe has no room left; filled is then the exact number of bytes to
        // drain.
        for (ssize_t n; (n = write(filler, block.data(), block.size())) > 0;) {
            filled += static_cast<std::size_t>(n);
        }
        StatusLine line(StatusLine::Setup{
            .fd = fds[1], .terminal = false, .reportFd = fds[1], .reportWrite = how});
        line.authenticating();
        line.writeSnapshot();  // returns at once: the pipe has no room
        // Writing the snapshot must leave the shared description as it was, or later writes of the
        // run could fail instead of waiting.
        EXPECT_EQ(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
        // One byte more than was put in: if the dropped line had slipped into the pipe, the read
        // would return more than filled.
        std::string drained(filled + 1, '\0');
        EXPECT_EQ(read(fds[0], drained.data(), drained.size()), static_cast<ssize_t>(filled));
        line.writeSnapshot();  // room again: written
        char got[64] = {};
        EXPECT_EQ(std::string(got, static_cast<std::size_t>(read(fds[0], got, sizeof got))),
                  "authenticating with Storage Manager\n");
        close(filler);
        close(fds[0]);
        close(fds[1]);
    }
}

// run reports the steps up to the failure. summary has no newline at its end and is empty when
// there is nothing to add to the fatal message.
struct SummaryCase {
    std::string name;
    std::function<void(StatusLine&)> run;
    std::string summary;
};

void PrintTo(const SummaryCase& c, std::ostream* os) {
    *os << c.name;
}

class FailureSummaryTest : public StatusLineTest,
                           public testing::WithParamInterface<SummaryCase> {};

// Batches 1 and 2 of 5 (10 accounts each, 45 in all) accepted, batch 3 sent.
void sendThirdOfFive(StatusLine& s) {
    // submitted is what came before the batch: 0, then 10, then 20 for the third. With 10 of the
    // 45 in flight, 15 are left for batches 4 and 5.
    for (std::int64_t k = 1; k <= 2; ++k) {
        s.batch({.number = k, .batches = 5, .submitted = (k - 1) * 10, .inBatch = 10, .total = 45});
        s.batchAccepted();
    }
    s.batch({.number = 3, .batches = 5, .submitted = 20, .inBatch = 10, .total = 45});
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FailureSummaryTest,
    testing::Values(
        SummaryCase{"Refused",
                    [](StatusLine& s) {
                        sendThirdOfFive(s);
                        s.batchFailed(409);
                    },
                    "batches accepted: 1-2 (20 accounts); failed: 3 (10 accounts, status 409 "
                    "Conflict); never sent: 4-5 (15 accounts)"},
        SummaryCase{"NeverReachedTheService",
                    [](StatusLine& s) {
                        sendThirdOfFive(s);
                        // With -1 there is no status to name, and no retry gave a reason either,
                        // so the count stands alone.
                        s.batchFailed(-1);
                    },
                    "batches accepted: 1-2 (20 accounts); failed: 3 (10 accounts); never sent: "
                    "4-5 (15 accounts)"},
        // The last attempt's status or transport error is named.
        SummaryCase{"RetriedUntilTheEnd",
                    [](StatusLine& s) {
                        sendThirdOfFive(s);
                        s.retryWait("POST /f", 3, 4, "status 502", 4s);
                        s.retryWait("POST /f", 4, 4, "status 503", 8s);
                        s.retryOver();
                        s.batchFailed(503);
                    },
                    "batches accepted: 1-2 (20 accounts); failed: 3 (10 accounts, status 503 "
                    "Service Unavailable); never sent: 4-5 (15 accounts)"},
        SummaryCase{"UnreachableAfterRetries",
                    [](StatusLine& s) {
                        sendThirdOfFive(s);
                        s.retryWait("POST /f", 4, 4,
                                    "failed to connect to h port 1 after 0 ms: Couldn't connect "
                                    "to server",
                                    8s);
                        s.retryOver();
                        // -1 brings no reason of its own, so the one from the last retryWait() is
                        // used, even after retryOver().
                        s.batchFailed(-1);
                    },
                    "batches accepted: 1-2 (20 accounts); failed: 3 (10 accounts, couldn't "
                    "connect to server); never sent: 4-5 (15 accounts)"},
        SummaryCase{"ReplyLost",
                    [](StatusLine& s) {
                        sendThirdOfFive(s);
                        // The service may have carried out the batch although no answer came, so
                        // it is listed as unknown and not as failed.
                        s.replyLost();
                        s.batchFailed(-1);
                    },
                    "batches accepted: 1-2 (20 accounts); outcome unknown: 3 (10 accounts); "
                    "never sent: 4-5 (15 accounts)"},
        // An earlier attempt's reply was lost even if the last one was refused.
        SummaryCase{"ReplyLostThenRefused",
                    [](StatusLine& s) {
                        sendThirdOfFive(s);
                        s.replyLost();
                        s.batchFailed(503);
                    },
                    "batches accepted: 1-2 (20 accounts); outcome unknown: 3 (10 accounts); "
                    "never sent: 4-5 (15 accounts)"},
        SummaryCase{"AcceptedReplyThatDoesNotDecode",
                    [](StatusLine& s) {
                        sendThirdOfFive(s);
                        // Status 200 says that the service took the batch, so what went wrong is
                        // the reply; to call the batch failed would mislead.
                        s.batchFailed(200);
                    },
                    "batches accepted: 1-2 (20 accounts); outcome unknown: 3 (10 accounts); "
                    "never sent: 4-5 (15 accounts)"},
        // A reply lost during authentication or an earlier batch says nothing
        // about this one.
        SummaryCase{"EarlierLostReplyIsForgotten",
                    [](StatusLine& s) {
                        s.replyLost();
                        // Reporting a batch drops the earlier mark; without that, batch 2 would be
                        // listed as unknown.
                        s.batch({.number = 1, .batches = 2, .inBatch = 1, .total = 2});
                        s.batchAccepted();
                        s.batch(
                            {.number = 2, .batches = 2, .submitted = 1, .inBatch = 1, .total = 2});
                        s.batchFailed(-1);
                    },
                    "batches accepted: 1 (1 account); failed: 2 (1 account)"},
        SummaryCase{"FirstBatchFailed",
                    [](StatusLine& s) {
                        s.batch({.number = 1, .batches = 7, .inBatch = 100, .total = 700});
                        s.batchFailed(409);
                    },
                    "no batch accepted; failed: 1 (100 accounts, status 409 Conflict); never "
                    "sent: 2-7 (600 accounts)"},
        SummaryCase{"AuthenticationFailed", [](StatusLine& s) { s.authenticating(); },
                    "nothing submitted: authentication failed"},
        // Before the service is reached the message says it all.
        SummaryCase{"SelectionFailed", [](StatusLine& s) { s.scan(3, 10); }, ""}),
    [](const auto& tc) { return tc.param.name; });

TEST_P(FailureSummaryTest, TellsWhatBecameOfEachBatch) {
    auto line = make(true);
    GetParam().run(*line);
    EXPECT_EQ(line->failureSummary(), GetParam().summary);
    // Discards what the steps drew, so the next read holds just what comes ahead of the fatal
    // message.
    written();
    line->beforeFatalMessage();
    const std::string summary = GetParam().summary;
    // The line is erased even when there is no summary, so the fatal message starts on an empty
    // line.
    EXPECT_EQ(written(), std::string(kErase) + (summary.empty() ? "" : summary + "\n"));
}

struct InterruptCase {
    std::string name;
    std::function<void(StatusLine&)> run;
    std::string shown;  // after the line is erased
};

void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptTest : public StatusLineTest, public testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptTest, TellsWhatBecameOfTheBatchesWithTheBatchInFlightUnknown) {
    auto line = make(true);
    GetParam().run(*line);
    written();
    line->writeInterrupted();
    EXPECT_EQ(written(), std::string(kErase) + GetParam().shown);
    // The end draws nothing more.
    now_ += 5s;
    line->tick();
    line->authenticating();
    EXPECT_EQ(written(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, InterruptTest,
    testing::Values(
        InterruptCase{"InABatch", sendThirdOfFive,
                      "interrupted; batches accepted: 1-2 (20 accounts); outcome unknown: 3 (10 "
                      "accounts); never sent: 4-5 (15 accounts)\n"},
        InterruptCase{"InARetryWait",
                      [](StatusLine& s) {
                          s.batch({.number = 1, .batches = 1, .inBatch = 3, .total = 3});
                          // The attempt was answered with 503, yet an interrupt lists the batch as
                          // unknown, unlike batchFailed() with that status.
                          s.retryWait("POST /f", 1, 4, "status 503", 1s);
                      },
                      "interrupted; no batch accepted; outcome unknown: 1 (3 accounts)\n"},
        InterruptCase{"Authenticating", [](StatusLine& s) { s.authenticating(); },
                      "interrupted; nothing submitted\n"},
        InterruptCase{"WaitingForTheLock", [](StatusLine& s) { s.lockWait("/l", 7, 1, 60); }, ""}),
    [](const auto& tc) { return tc.param.name; });

TEST_F(StatusLineTest, LockWaitThatTimesOutNamesTheHolder) {
    auto line = make(true);
    // What is written ahead of the fatal message is built from this last report: holder 4711, path
    // /l and 60 attempts.
    line->lockWait("/l", 4711, 60, 60);
    written();
    line->beforeFatalMessage();
    EXPECT_EQ(
        written(),
        fmt::format("{}process 4711 (cmd-4711) held the lock /l for all 60 attempts\n", kErase));
}

}  // namespace

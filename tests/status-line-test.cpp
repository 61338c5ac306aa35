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

constexpr std::string_view kErase = "\r\033[K";

// A status line writing to a pipe, with a clock the test moves and a terminal
// width it sets.
class StatusLineTest : public testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        readFd_ = fds[0];
        writeFd_ = fds[1];
    }
    void TearDown() override {
        close(readFd_);
        close(writeFd_);
    }

    std::unique_ptr<StatusLine> make(bool terminal) {
        return std::make_unique<StatusLine>(StatusLine::Setup{
            .fd = writeFd_,
            .terminal = terminal,
            .now = [this] { return now_; },
            .width = [this] { return width_; },
        });
    }

    // What was written since the last call.
    std::string written() {
        std::string bytes;
        char buf[4096];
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
    auto line = make(false);
    GetParam().report(*line);
    EXPECT_EQ(line->text(), GetParam().text);
    EXPECT_EQ(written(), "");
}

const BatchProgress kBatch3of10{
    .number = 3, .batches = 10, .submitted = 20, .inBatch = 10, .total = 100};

INSTANTIATE_TEST_SUITE_P(
    Steps, StatusTextTest,
    testing::Values(
        TextCase{"Start", [](StatusLine&) {}, "starting"},
        TextCase{"LockHeld", [](StatusLine& s) { s.lockWait("/r/var/lock/-x.lock", 4711, 7, 60); },
                 "waiting for the lock /r/var/lock/-x.lock held by process 4711 (attempt 7 of 60)"},
        TextCase{"LockHolderUnknown", [](StatusLine& s) { s.lockWait("/l", 0, 1, 60); },
                 "waiting for the lock /l (attempt 1 of 60)"},
        TextCase{"ScanOfAListing", [](StatusLine& s) { s.scan(128, 20000); },
                 "checked 128 of 20000 accounts"},
        TextCase{"ScanOfAListFile", [](StatusLine& s) { s.scan(64, 0); },
                 "checked 64 accounts of the list file"},
        // Only every 64th account (and the last) changes the text: the scan
        // stays cheap.
        TextCase{"ScanBetweenSteps",
                 [](StatusLine& s) {
                     s.scan(64, 100);
                     s.scan(65, 100);
                 },
                 "checked 64 of 100 accounts"},
        TextCase{"ScanAtTheEnd",
                 [](StatusLine& s) {
                     s.scan(64, 100);
                     s.scan(100, 100);
                 },
                 "checked 100 of 100 accounts"},
        TextCase{
            "FirstBatch",
            [](StatusLine& s) { s.batch({.number = 1, .batches = 1, .inBatch = 1, .total = 1}); },
            "batch 1 of 1, 0 of 1 account submitted, 0:00 elapsed"},
        TextCase{"RetryWait",
                 [](StatusLine& s) {
                     s.authenticating();
                     s.retryWait(2, 4, "status 503", 2s);
                 },
                 "attempt 2 of 4 failed (status 503); next in 2 s"},
        TextCase{"RetryWaitAfterTheLastAttempt",
                 [](StatusLine& s) {
                     s.retryWait(4, 4,
                                 "failed to connect to localhost port 1 after 0 ms: Couldn't "
                                 "connect to server",
                                 8s);
                 },
                 "attempt 4 of 4 failed (couldn't connect to server); giving up in 8 s"},
        TextCase{"RetryOverBringsBackTheStep",
                 [](StatusLine& s) {
                     s.authenticating();
                     s.retryWait(1, 4, "status 500", 1s);
                     s.retryWait(2, 4, "status 500", 2s);
                     s.retryOver();
                 },
                 "authenticating with Storage Manager"},
        TextCase{"ControlCharactersShowAsQuestionMarks",
                 [](StatusLine& s) { s.lockWait("/a\nb\033c", 0, 1, 1); },
                 "waiting for the lock /a?b?c (attempt 1 of 1)"}),
    [](const auto& tc) { return tc.param.name; });

TEST_F(StatusLineTest, BatchesTellElapsedAndRemainingTime) {
    auto line = make(false);
    line->batch({.number = 1, .batches = 10, .submitted = 0, .inBatch = 10, .total = 100});
    line->batchAccepted();
    now_ += 40s;
    line->batch(kBatch3of10);
    EXPECT_EQ(line->text(),
              "batch 3 of 10, 20 of 100 accounts submitted, 0:40 elapsed, about 2:40 left");
    now_ += 3600s;
    line->batch({.number = 4, .batches = 10, .submitted = 30, .inBatch = 10, .total = 100});
    EXPECT_EQ(line->text(),
              "batch 4 of 10, 30 of 100 accounts submitted, 1:00:40 elapsed, about 2:21:33 left");
}

TEST_F(StatusLineTest, OnATerminalIsRewrittenInPlaceAndErased) {
    auto line = make(true);
    line->scan(0, 200);
    EXPECT_EQ(written(), "\rchecked 0 of 200 accounts\033[K");
    // Within 100 ms the same step is not drawn again, after it is.
    line->scan(64, 200);
    EXPECT_EQ(written(), "");
    now_ += 100ms;
    line->scan(128, 200);
    EXPECT_EQ(written(), "\rchecked 128 of 200 accounts\033[K");
    // A new step is drawn at once.
    line->authenticating();
    EXPECT_EQ(written(), "\rauthenticating with Storage Manager\033[K");
    line->clear();
    EXPECT_EQ(written(), kErase);
    line->clear();
    EXPECT_EQ(written(), "");
    // Once erased it comes back with the next report.
    line->retryWait(1, 4, "status 503", 1s);
    EXPECT_EQ(written(), "\rattempt 1 of 4 failed (status 503); next in 1 s\033[K");
    line->note("left out 1 account: 1 without a state file");
    EXPECT_EQ(written(), fmt::format("{}left out 1 account: 1 without a state file\n", kErase));
}

TEST_F(StatusLineTest, FitsTheTerminalWidthInWholeCharacters) {
    width_ = 25;
    auto line = make(true);
    line->lockWait("/\xc3\xa9\xc3\xa9\xc3\xa9", 0, 1, 1);
    // 24 columns: the last one stays free.
    EXPECT_EQ(written(), "\rwaiting for the lock /\xc3\xa9\xc3\xa9\033[K");
    width_ = 0;
    line->scan(0, 1);
    EXPECT_EQ(written(), "\rchecked 0 of 1 account\033[K");
}

TEST_F(StatusLineTest, OffATerminalWritesNothingButTheSignalLine) {
    auto line = make(false);
    line->lockWait("/l", 1, 1, 60);
    line->batch(kBatch3of10);
    line->note("left out 1 account");
    line->clear();
    line->beforeFatalMessage();
    EXPECT_EQ(written(), "");
    line->writeSnapshot();
    EXPECT_EQ(written(), "batch 3 of 10, 20 of 100 accounts submitted, 0:00 elapsed\n");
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
    line->authenticating();
    EXPECT_EQ(written(), "\rauthenticating with Storage Manager\033[K");
}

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
                    "batches accepted: 1-2 (20 accounts); failed: 3 (10 accounts); never sent: "
                    "4-5 (15 accounts)"},
        SummaryCase{"NeverReachedTheService",
                    [](StatusLine& s) {
                        sendThirdOfFive(s);
                        s.batchFailed(-1);
                    },
                    "batches accepted: 1-2 (20 accounts); failed: 3 (10 accounts); never sent: "
                    "4-5 (15 accounts)"},
        SummaryCase{"ReplyLost",
                    [](StatusLine& s) {
                        sendThirdOfFive(s);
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
                        s.batchFailed(200);
                    },
                    "batches accepted: 1-2 (20 accounts); outcome unknown: 3 (10 accounts); "
                    "never sent: 4-5 (15 accounts)"},
        // A reply lost during authentication or an earlier batch says nothing
        // about this one.
        SummaryCase{"EarlierLostReplyIsForgotten",
                    [](StatusLine& s) {
                        s.replyLost();
                        s.batch({.number = 1, .batches = 2, .inBatch = 1, .total = 2});
                        s.batchAccepted();
                        s.batch(
                            {.number = 2, .batches = 2, .submitted = 1, .inBatch = 1, .total = 2});
                        s.batchFailed(-1);
                    },
                    "batches accepted: 1 (1 account); failed: 2 (1 account)"},
        SummaryCase{"FirstBatchFailed",
                    [](StatusLine& s) {
                        s.batch({.number = 1, .batches = 2, .inBatch = 1, .total = 2});
                        s.batchFailed(409);
                    },
                    ""}),
    [](const auto& tc) { return tc.param.name; });

TEST_P(FailureSummaryTest, TellsWhatBecameOfEachBatch) {
    auto line = make(true);
    GetParam().run(*line);
    EXPECT_EQ(line->failureSummary(), GetParam().summary);
    written();
    line->beforeFatalMessage();
    const std::string summary = GetParam().summary;
    EXPECT_EQ(written(), std::string(kErase) + (summary.empty() ? "" : summary + "\n"));
}

}  // namespace

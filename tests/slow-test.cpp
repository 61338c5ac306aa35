// Scenarios that wait the tool's real limits: a reply body that stops arriving
// is given up only when the call's 60-second limit passes. Opt-in (label slow).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/test-support/client-harness.h"
#include "tests/test-support/tool-run.h"

using namespace std::chrono_literals;

namespace {

TEST(SlowTest, BodyThatStopsArrivingEndsTheRunAfterTheSixtySecondLimit) {
    if (!ULVO_SLOW_TESTS) {
        GTEST_SKIP() << "waits a real minute: configure with -DULVO_SLOW_TESTS=ON to run it";
    }
    if (auto reason = tool_run::sandboxUnavailable()) {
        GTEST_SKIP() << *reason;
    }
    tool_run::ToolRun tool;
    tool.addAccount("a", false);
    // Plain HTTP on loopback: the head and the start of the body, then silence
    // on an open connection.
    RawHttpServer server(
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n"
         "{\"tenant"},
        true);
    const std::string base = server.url("");
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = runProcess(tool.command(
        {"-s", base, "-u", "operator", "-p", "operator-password", "--failover", "--account", "a"}));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.out, "Processing single account: a\n");
    EXPECT_TRUE(
        r.err.starts_with("GET '" + base + "/api/2/users/me' failed: can't read a response: "))
        << r.err;
    EXPECT_NE(r.err.find("reading the body: "), std::string::npos) << r.err;
    EXPECT_GE(waited, 60s);
    EXPECT_LT(waited, 70s);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The cause is the time limit, not what the decompressor makes of the part
// of a gzip body that arrived.
TEST(SlowTest, GzipBodyThatStopsArrivingEndsWithTheTimeLimit) {
    if (!ULVO_SLOW_TESTS) {
        GTEST_SKIP() << "waits a real minute: configure with -DULVO_SLOW_TESTS=ON to run it";
    }
    if (auto reason = tool_run::sandboxUnavailable()) {
        GTEST_SKIP() << *reason;
    }
    tool_run::ToolRun tool;
    tool.addAccount("a", false);
    RawHttpServer server(
        {gzipAnswerCutInHalf(R"({"tenant_id":"tenant-0001","idp_id":"idp-0001"})")}, true);
    const std::string base = server.url("");
    const ProcessResult r = runProcess(tool.command(
        {"-s", base, "-u", "operator", "-p", "operator-password", "--failover", "--account", "a"}));
    EXPECT_EQ(r.status, 50);
    EXPECT_TRUE(r.err.starts_with("GET '" + base +
                                  "/api/2/users/me' failed: can't read a response: reading the "
                                  "body: "))
        << r.err;
    EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("gzip"), std::string::npos) << r.err;
}

}  // namespace

// The run history's writer on real temporary trees: the records it appends,
// the directory and file it makes, and what it refuses (links, other kinds of
// file, a second name), telling why and writing nothing.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gateway/run-history.h"
#include "tests/test-support/temp-dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::vector<Json> records(const fs::path& file) {
    std::vector<Json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(Json::parse(line));
    }
    return lines;
}

std::chrono::system_clock::time_point at(long long ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

class RunHistoryTest : public ::testing::Test {
  protected:
    fs::path root() const { return dir_.path(); }
    fs::path historyDir() const { return root() / "var" / "log" / "norvane-ulvo-failover"; }
    fs::path historyFile() const { return historyDir() / "history.jsonl"; }

    RunHistory open() {
        failures_.clear();
        return RunHistory::open(
            root().string(), [this](const Error& why) { failures_.push_back(why.message()); },
            [] { return at(1797453015123); });
    }

    TempDir dir_;
    std::vector<std::string> failures_;
};

TEST(RunIdTest, IsTheUtcStartToTheMillisecondAndThePid) {
    EXPECT_EQ(runId(at(1797453015123), 4242), "20261216T203015.123Z-4242");
    EXPECT_EQ(runId(at(1797453015007), 1), "20261216T203015.007Z-1");
    EXPECT_EQ(historyTime(at(1797453015123)), "2026-12-16T20:30:15.123Z");
}

TEST_F(RunHistoryTest, AppendsOneLinePerRecordInFilesItMakesPrivate) {
    ::umask(022);
    RunHistory history = open();
    ASSERT_TRUE(history.active()) << ::testing::PrintToString(failures_);
    history.start({.failover = true,
                   .route = "list",
                   .selection = "/tmp/accounts.txt",
                   .batchSize = 2,
                   .storageManager = "https://sm.example",
                   .user = "operator",
                   .version = "1.0.0"});
    history.selected(3, 2, {{"already_in_state", 4}});
    const std::vector<std::string> first = {"a", "b"};
    const std::vector<std::string> second = {"c"};
    history.sending(1, 2, first);
    history.result(1, "accepted", 200, "");
    history.sending(2, 2, second);
    history.result(2, "refused", 400, "no\nway");
    history.end(50, "no\nway");
    // A second run appends to the same file.
    RunHistory next = open();
    next.start({});

    EXPECT_EQ(fs::status(historyDir()).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(historyFile()).permissions(), fs::perms(0600));
    const std::vector<Json> lines = records(historyFile());
    ASSERT_EQ(lines.size(), 8u);
    const std::string id = "20261216T203015.123Z-" + std::to_string(getpid());
    EXPECT_EQ(history.id(), id);
    for (const Json& line : lines) {
        EXPECT_EQ(line.at("v"), 1);
        EXPECT_EQ(line.at("run"), id);
        EXPECT_EQ(line.at("time"), "2026-12-16T20:30:15.123Z");
    }
    EXPECT_EQ(lines[0].at("event"), "start");
    EXPECT_EQ(lines[0].at("direction"), "failover");
    EXPECT_EQ(lines[0].at("selection"), "/tmp/accounts.txt");
    EXPECT_EQ(lines[0].at("pid"), getpid());
    EXPECT_EQ(lines[0].at("uid"), getuid());
    EXPECT_FALSE(lines[0].contains("password"));
    EXPECT_EQ(lines[1].at("left_out"), Json({{"already_in_state", 4}}));
    EXPECT_EQ(lines[2].at("accounts"), Json(first));
    EXPECT_EQ(lines[3].at("message"), nullptr);
    EXPECT_EQ(lines[5].at("outcome"), "refused");
    EXPECT_EQ(lines[5].at("code"), 400);
    EXPECT_EQ(lines[6].at("status"), 50);
    EXPECT_EQ(lines[6].at("message"), "no\nway");
    EXPECT_TRUE(failures_.empty());
}

struct RefusedCase {
    std::string name;
    std::function<void(const fs::path& root)> prepare;
    std::string reason;  // the end of the failure's message
};

class RefusedHistoryTest : public RunHistoryTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedHistoryTest, WritesNothingAndSaysWhy) {
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere);
    GetParam().prepare(root());
    RunHistory history = open();
    history.start({});
    history.end(0, "done");
    EXPECT_FALSE(history.active());
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_TRUE(failures_[0].ends_with(GetParam().reason)) << failures_[0];
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "it wrote through a link";
}

void makeLogDir(const fs::path& root) {
    fs::create_directories(root / "var" / "log" / "norvane-ulvo-failover");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedHistoryTest,
    ::testing::Values(
        RefusedCase{"FileIsALink",
                    [](const fs::path& root) {
                        makeLogDir(root);
                        fs::create_symlink(root / "elsewhere" / "x",
                                           root / "var/log/norvane-ulvo-failover/history.jsonl");
                    },
                    "history.jsonl: a symbolic link"},
        RefusedCase{"DirectoryIsALink",
                    [](const fs::path& root) {
                        fs::create_directories(root / "var" / "log");
                        fs::create_directory_symlink(root / "elsewhere",
                                                     root / "var/log/norvane-ulvo-failover");
                    },
                    "norvane-ulvo-failover: a symbolic link"},
        RefusedCase{"LogIsALink",
                    [](const fs::path& root) {
                        fs::create_directories(root / "var");
                        fs::create_directory_symlink(root / "elsewhere", root / "var/log");
                    },
                    "var/log: a symbolic link"},
        RefusedCase{"FileIsAFifo",
                    [](const fs::path& root) {
                        makeLogDir(root);
                        ASSERT_EQ(
                            ::mkfifo((root / "var/log/norvane-ulvo-failover/history.jsonl").c_str(),
                                     0600),
                            0);
                    },
                    "not a regular file"},
        RefusedCase{"FileHasASecondName",
                    [](const fs::path& root) {
                        makeLogDir(root);
                        std::ofstream(root / "other").put('x');
                        fs::create_hard_link(root / "other",
                                             root / "var/log/norvane-ulvo-failover/history.jsonl");
                    },
                    "more than one name"},
        RefusedCase{"LogIsAFile",
                    [](const fs::path& root) {
                        fs::create_directories(root / "var");
                        std::ofstream(root / "var" / "log").put('x');
                    },
                    "var/log: not a directory"}),
    [](const auto& tested) { return tested.param.name; });

// A line that cannot be written whole gives the history up: nothing more is
// written for the run, and the failure is told once.
TEST_F(RunHistoryTest, GivesUpAtTheFirstLineNotWrittenWhole) {
    RunHistory history = open();
    ASSERT_TRUE(history.active());
    history.start({});
    const auto size = static_cast<rlim_t>(fs::file_size(historyFile()));
    const std::vector<std::string> accounts(50, "an-account-name");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = size + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    history.sending(1, 1, accounts);
    history.result(1, "accepted", 200, "");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, previous);
    history.end(0, "done");

    EXPECT_FALSE(history.active());
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_NE(failures_[0].find("of"), std::string::npos) << failures_[0];
    EXPECT_EQ(fs::file_size(historyFile()), size + 10) << "more was written after the failure";
}

}  // namespace

// The run history: one JSON object a line in
// R/var/log/norvane-ulvo-failover/history.jsonl, appended by each run while it
// holds the instance lock, and read by norvane-ulvo-accounts. A run writes
// "start", "selected", a "sending" before each batch goes out (on the disk
// before the request is sent) and its "result", and "end". A run that finds no
// usable file, or fails to write one line, keeps no history from then on and
// goes on as it would have; the history never changes a run's outcome.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique-fd.h"

// R/var/log/norvane-ulvo-failover and the history file in it.
std::string getHistoryDirPath();
std::string getHistoryFilePath();

// The id of a run on this node: "<UTC start YYYYMMDDTHHMMSS.mmmZ>-<pid>".
std::string runId(std::chrono::system_clock::time_point start, pid_t pid);

// A time as the records write it: RFC 3339, UTC, milliseconds.
std::string historyTime(std::chrono::system_clock::time_point when);

// What the start record tells of the run; no credential belongs here.
struct RunStart {
    bool failover = true;
    std::string route;      // "account", "list" or "upstream"
    std::string selection;  // the account, the list file's path or the upstream UUID
    std::int64_t batchSize = 0;
    std::string storageManager;  // the URI without its user info
    std::string user;
    std::string version;
};

class RunHistory {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Told once, when the history is given up, with the reason.
    using FailureFn = std::function<void(const Error&)>;

    // A history that writes nothing.
    RunHistory() = default;

    // Opens the history file under the gateway root, making the directories
    // R/var/log (0755) and R/var/log/norvane-ulvo-failover (0750) and the file
    // (0600) when they are missing. No symbolic link is followed below root,
    // and the file must be a regular file with no other name. When it cannot be
    // opened, the history writes nothing and onFailure is told why.
    static RunHistory open(const std::string& root, FailureFn onFailure,
                           Clock now = std::chrono::system_clock::now);

    // Whether lines are still written.
    bool active() const { return file_.valid(); }
    // The run's id; empty before start.
    const std::string& id() const { return id_; }

    void start(const RunStart& run);
    // leftOut: how many accounts the selection left out, by reason.
    void selected(std::size_t accounts, std::size_t batches,
                  const std::map<std::string, std::size_t>& leftOut);
    // On the disk (fdatasync) when it returns, if it was written at all.
    void sending(std::int64_t batch, std::int64_t batches, std::span<const std::string> accounts);
    // outcome: "accepted", "refused", "unknown" or "not_sent"; code -1: none;
    // message "": none.
    void result(std::int64_t batch, std::string_view outcome, std::int64_t code,
                std::string_view message);
    void end(int status, std::string_view message);

  private:
    RunHistory(UniqueFd file, std::string path, FailureFn onFailure, Clock now);

    // Appends text, one whole line, in one write; durable: fdatasync after it.
    // Gives the history up on the first failure.
    void write(const std::string& line, bool durable = false);
    void giveUp(const Error& why);

    UniqueFd file_;
    std::string path_;
    FailureFn onFailure_;
    Clock now_;
    std::string id_;
};

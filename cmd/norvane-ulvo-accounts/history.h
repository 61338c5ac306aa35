// The run history as norvane-ulvo-accounts reads it: the runs of the history
// file with their batches and outcomes, what a run left to do, and the
// accounts a run had accepted whose state has not changed yet.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/norvane-ulvo-accounts/command-line.h"
#include "cmd/norvane-ulvo-accounts/status.h"
#include "common/error.h"

// One batch a run sent, or was to send.
struct HistoryBatch {
    std::int64_t number = 0;
    std::int64_t of = 0;
    // "accepted", "refused", "unknown", "not_sent", or "never_sent" for the
    // batches after the last one sent. A batch sent without a result is unknown.
    std::string outcome;
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    std::string time;                   // of the result; of the sending when none
    std::vector<std::string> accounts;  // empty for never_sent
};

struct HistoryRun {
    std::string id;
    std::string time;
    std::int64_t pid = 0;
    bool failover = true;
    std::string route;
    std::string selection;
    std::int64_t batchSize = 100;
    std::size_t accounts = 0;  // as selected; 0 when the run ended before
    std::vector<HistoryBatch> batches;
    // "ended", "interrupted" or "running".
    std::string state;
    std::optional<int> status;
    std::optional<std::string> message;

    std::size_t count(std::string_view outcome) const;
};

// The runs of the history file at path in the order they started. A missing
// file holds no runs; lines that are not records are passed over. runningPid is
// the process holding the instance lock (none: none does): a run of that
// process without an end is running, any other without an end interrupted.
// Errors: "open PATH: <system text>", "open PATH: not a regular file", "read
// PATH: <system text>".
Result<std::vector<HistoryRun>> readHistory(const std::string& path,
                                            std::optional<pid_t> runningPid);

// The runs newest first, at most limit of them (0: all).
std::string historyReport(const std::vector<HistoryRun>& runs, std::int64_t limit, bool json);

// One run and its batches.
std::string runReport(const HistoryRun& run, bool json);

// A list file for --in that finishes what run did not: the accounts of its
// refused, unknown and unsent batches, then those its selection gives now that
// it never sent, each group under a comment that says why; accounts run had
// accepted, and accounts already in the run's target state, left out.
// neverSent: the accounts of the run's selection now, in its order.
std::string remainingList(const HistoryRun& run, std::span<const std::string> neverSent,
                          const RetryPolicy& policy = {});

// For each account that a run accepted last and that is not in that run's
// state: "accepted HH:MM by run RUN, state not changed yet" (UTC).
std::map<std::string, std::string> acceptedNotChanged(const std::vector<HistoryRun>& runs,
                                                      const std::vector<AccountStatus>& accounts);

// Whether command is one of history, history show and history remaining.
bool isHistoryCommand(const AccountsCommand& command);

// Runs a history command: its output on standard output; an unknown run ends
// the process with status 255.
int runHistoryCommand(const AccountsCommand& command);

// The notes that status shows beside accounts; none when the history cannot be
// read.
std::map<std::string, std::string> historyNotes(const std::vector<AccountStatus>& accounts);

// What norvane-ulvo-accounts writes on standard output: for people, aligned
// columns and a summary line; with --json, one JSON object a line, each with a
// "type" (lock, batch, left_out, account, summary).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/norvane-ulvo-accounts/plan.h"
#include "cmd/norvane-ulvo-accounts/status.h"

// value as one line of --json output.
std::string jsonLine(const nlohmann::ordered_json& value);

// Rows as aligned columns: every column but the last padded to its widest cell.
std::string table(const std::vector<std::vector<std::string>>& rows);

// Whether a run holds the instance lock at path. For people only when one does
// (or when it cannot be told); as JSON always.
std::string lockReport(const std::string& path, const Result<std::optional<pid_t>>& holder,
                       bool json);

// The batches in order, the accounts left out, and a summary.
std::string planReport(const Plan& plan, bool failover, std::int64_t batchSize, bool json);

// A text shown beside an account's state, by account name.
using AccountNotes = std::map<std::string, std::string>;

// Every account's state, its note if any, and the counts.
std::string statusReport(const std::vector<AccountStatus>& accounts, bool json,
                         const AccountNotes& notes = {});

// The end of a wait: the accounts that did not reach the state, and the counts.
std::string waitReport(const WaitOutcome& outcome, bool failover, std::chrono::seconds limit,
                       bool json, const AccountNotes& notes = {});

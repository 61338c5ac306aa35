// What norvane-ulvo-accounts writes: for people, aligned columns and a summary
// line; with --json, one JSON object a line, each with the format version "v"
// (1) and a "type" (lock, batch, left_out, account, upstream, summary); with
// --names, only names, one a line.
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
#include "cmd/norvane-ulvo-accounts/upstreams.h"

// value as one line of --json output.
std::string jsonLine(const nlohmann::ordered_json& value);

// Rows as aligned columns: every column but the last padded to its widest cell.
std::string table(const std::vector<std::vector<std::string>>& rows);

// Whether a run holds the instance lock at path, and which process: for
// people (standard error) only when one does or when it cannot be told, as
// JSON (standard output) always. command is the holder's program name.
std::string lockReport(const std::string& path, const Result<std::optional<pid_t>>& holder,
                       const std::optional<std::string>& command, bool json);

// The batches in order, the accounts left out, and a summary. For people, the
// accounts of other upstreams are not candidates and are counted apart; the
// JSON lists every account left out, with its reason and reason code.
std::string planReport(const Plan& plan, bool failover, std::int64_t batchSize, bool json);

// A text shown beside an account's state, by account name.
using AccountNotes = std::map<std::string, std::string>;

// Every account's state, its note if any, and the counts.
std::string statusReport(const std::vector<AccountStatus>& accounts, bool json,
                         const AccountNotes& notes = {});

// The accounts of the last reading that are not in the state.
std::vector<std::string> stragglerNames(const WaitOutcome& outcome, bool failover);

// The end of a wait: the accounts that did not reach the state, and the counts.
std::string waitReport(const WaitOutcome& outcome, bool failover, std::chrono::seconds limit,
                       bool json, const AccountNotes& notes = {});

// Each upstream with its address and accounts by state, and the totals.
std::string upstreamsReport(const UpstreamsView& view, bool json);

// The names one a line, as a list file holds them (--names), and the names a
// list file cannot hold, which are not written.
struct NameList {
    std::string text;
    std::vector<std::string> unlisted;
};
NameList nameList(const std::vector<std::string>& names);

// The stable word for why an account is left out or cannot be read, beside
// its reason text in JSON: already_in_failover, not_in_failover,
// other_upstream, no_state_file, state_file_busy, state_file_unreadable,
// invalid_name.
std::string_view reasonCode(SkipReason reason, bool failover);

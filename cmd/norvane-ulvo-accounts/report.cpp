/*
 * Turns the results of planning, status reading, waiting and upstream counting into finished text;
 * nothing is printed here, the strings go back to the caller. Most reports fork early on the json
 * flag. The JSON side builds each object from record() and ends it with jsonLine(), with a summary
 * object after the details where there is one. The side for people collects rows of cells, aligns
 * them with table() and closes with a counted sentence. Both sides take their state counts from
 * countStates and their stragglers from hasReached, so the two forms agree.
 */
#include "cmd/norvane-ulvo-accounts/report.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/format.h"

namespace {

using Json = nlohmann::ordered_json;
using Row = std::vector<std::string>;

// record() puts this number into each object, so a change here shows in the lines of every JSON
// report at once.
constexpr int kFormatVersion = 1;

// An object of the JSON output, with the format version first.
Json record(std::string_view type) {
    // Both inner pairs begin with a string, so the JSON library makes an object of them and not an
    // array of arrays. The ordered type keeps insertion order, which leaves these two keys ahead
    // of whatever the caller adds.
    return {{"v", kFormatVersion}, {"type", type}};
}

}  // namespace

// A name that is not valid UTF-8 is shown with U+FFFD in its place rather than
// failing the whole output.
std::string jsonLine(const Json& value) {
    // An indent of -1 keeps the object on one line, and a newline inside a string is escaped, so
    // one object stays exactly one line of output.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Works in two passes: the first finds the widths, the second writes the cells. With BATCH (5
// bytes) as the widest cell of its column, the cell 1/12 gets 5 - 4 + 2 = 3 spaces after it, so at
// least two spaces part the columns.
std::string table(const std::vector<Row>& rows) {
    std::vector<std::size_t> widths;
    for (const Row& row : rows) {
        // Only ever grows, so rows may differ in length; accountTable relies on that for accounts
        // without a note.
        widths.resize(std::max(widths.size(), row.size()));
        // Written as c + 1 < size because size - 1 would wrap round for an empty row. The last
        // cell of a row is not measured, so a long reason or note widens nothing.
        for (std::size_t c = 0; c + 1 < row.size(); ++c) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    std::string text;
    for (const Row& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            text += row[c];
            if (c + 1 < row.size()) {
                // Cannot wrap below zero: the first pass measured this same cell under the same
                // condition, so the width is at least its size.
                text.append(widths[c] - row[c].size() + 2, ' ');
            }
        }
        text += "\n";
    }
    return text;
}

namespace {

const char* operationName(bool failover) {
    return failover ? "failover" : "failback";
}

// Gives "1 batch", "2 batches" and "0 accounts". The rule for a final h is there for "batch"; a
// new word with another irregular plural needs its own case.
std::string plural(std::size_t n, std::string_view word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : word.ends_with('h') ? "es" : "s");
}

// A line carries either in_failover and home_upstream or error and code, never both pairs, so a
// reader can tell the cases apart by which keys exist. The note is independent of that and can
// accompany either.
Json accountJson(const AccountStatus& account, const AccountNotes& notes) {
    Json line = record("account");
    line["account"] = account.account;
    if (account.state) {
        line["in_failover"] = account.state->inFailover;
        line["home_upstream"] = account.state->homeUpstream;
    } else {
        line["error"] = account.state.error().message();
        // reasonCode looks at its flag for kDirection only, so false makes no difference to the
        // words for the other reasons.
        line["code"] = reasonCode(account.state.error().reason, false);
    }
    if (const auto note = notes.find(account.account); note != notes.end()) {
        line["note"] = note->second;
    }
    return line;
}

// One word a state: failover, normal (not in failover), unreadable.
Row accountRow(const AccountStatus& account) {
    // Both branches return exactly three cells, matching the three fixed headings of accountTable.
    if (!account.state) {
        return {showName(account.account), "unreadable", showName(account.state.error().message())};
    }
    const std::string& home = account.state->homeUpstream;
    return {showName(account.account), account.state->inFailover ? "failover" : "normal",
            home.empty() ? "-" : showName(home)};
}

// A NOTE column only when one of the accounts has a note.
std::string accountTable(const std::vector<const AccountStatus*>& accounts,
                         const AccountNotes& notes) {
    // Looks only at the accounts being shown: a note for an account outside this list does not
    // bring up the column.
    const bool noted = std::ranges::any_of(accounts, [&notes](const AccountStatus* account) {
        return notes.contains(account->account);
    });
    std::vector<Row> rows = {{"ACCOUNT", "STATE", "HOME UPSTREAM"}};
    if (noted) {
        rows.front().push_back("NOTE");
    }
    for (const AccountStatus* account : accounts) {
        rows.push_back(accountRow(*account));
        if (const auto note = notes.find(account->account); note != notes.end()) {
            // Pins the note to the fourth cell, under NOTE, whatever accountRow returned. Rows
            // without a note simply end after the third cell.
            rows.back().resize(3);
            rows.back().push_back(note->second);
        }
    }
    return table(rows);
}

// Returned as an object, not as text, because waitReport adds its own keys before writing it.
Json countsJson(const std::vector<AccountStatus>& accounts) {
    const StatusCounts counts = countStates(accounts);
    Json line = record("summary");
    line["accounts"] = accounts.size();
    line["in_failover"] = counts.inFailover;
    line["not_in_failover"] = counts.notInFailover;
    line["unreadable"] = counts.unreadable;
    return line;
}

std::string countsLine(const std::vector<AccountStatus>& accounts) {
    const StatusCounts counts = countStates(accounts);
    return fmt::format("{}: {} in failover, {} not in failover, {} unreadable\n",
                       plural(accounts.size(), "account"), counts.inFailover, counts.notInFailover,
                       counts.unreadable);
}

// One object for each batch, one for each account left out, then the summary, which is written
// even when the plan is empty.
std::string planJson(const Plan& plan, bool failover, std::int64_t batchSize) {
    std::string text;
    for (const Batch& batch : plan.batches) {
        Json line = record("batch");
        line["number"] = batch.number;
        line["of"] = plan.batches.size();
        line["accounts"] = Json::array();
        // A batch holds no names, only a half-open range of positions in plan.accounts: begin 3
        // and end 5 mean the accounts at 3 and 4. Batches and accounts must therefore come from
        // the same plan.
        for (std::size_t i = batch.begin; i < batch.end; ++i) {
            line["accounts"].push_back(plan.accounts[i]);
        }
        text += jsonLine(line);
    }
    for (const LeftOut& left : plan.leftOut) {
        Json line = record("left_out");
        line["account"] = left.account;
        line["reason"] = left.reason;
        line["code"] = reasonCode(left.why, failover);
        text += jsonLine(line);
    }
    Json summary = record("summary");
    summary["operation"] = operationName(failover);
    summary["accounts"] = plan.accounts.size();
    summary["batches"] = plan.batches.size();
    summary["batch_size"] = batchSize;
    // Counts accounts of other upstreams too, so this number can be higher than the one in the
    // text form of the same plan.
    summary["left_out"] = plan.leftOut.size();
    return text + jsonLine(summary);
}

}  // namespace

// These words are part of the JSON output, so renaming one changes what its readers match on. The
// flag matters for kDirection alone: a failover leaves out accounts already in failover, a
// failback those that are not.
std::string_view reasonCode(SkipReason reason, bool failover) {
    switch (reason) {
        case SkipReason::kDirection:
            return failover ? "already_in_failover" : "not_in_failover";
        case SkipReason::kOtherUpstream:
            return "other_upstream";
        case SkipReason::kNoStateFile:
            return "no_state_file";
        case SkipReason::kBusy:
            return "state_file_busy";
        case SkipReason::kUnreadable:
            return "state_file_unreadable";
        case SkipReason::kInvalidName:
            return "invalid_name";
    }
    // Reached only by a value outside the cases above; without a default label, a compiler that
    // checks enum switches can point out a new reason.
    return "state_file_unreadable";
}

// holder has three outcomes: an error (cannot tell), an empty optional (nobody holds the lock) and
// a process id, where 0 stands for a holder that cannot be named. Hence the double dereference:
// the first opens the Result, the second the optional.
std::string lockReport(const std::string& path, const Result<std::optional<pid_t>>& holder,
                       const std::optional<std::string>& command, bool json) {
    if (json) {
        Json line = record("lock");
        line["path"] = path;
        if (!holder) {
            // Null, not false: the question could not be answered, and false would claim that the
            // lock is free.
            line["held"] = nullptr;
            line["error"] = holder.error().message();
        } else {
            line["held"] = holder->has_value();
            // 0: held, by a process this one cannot see (another pid namespace, or no
            // right to look into /proc).
            line["pid"] = holder->has_value() && **holder != 0 ? Json(**holder) : Json(nullptr);
            line["command"] = command ? Json(*command) : Json(nullptr);
        }
        return jsonLine(line);
    }
    if (!holder) {
        return fmt::format("cannot tell whether a run holds the instance lock: {}\n",
                           holder.error());
    }
    // An empty string means there is nothing to tell, so a caller can write the result as it is.
    if (!holder->has_value()) {
        return "";
    }
    // Has to come before the last message, which would otherwise name process 0.
    if (**holder == 0) {
        return fmt::format("a process that cannot be named holds the instance lock {}\n",
                           showName(path));
    }
    return fmt::format("process {}{} holds the instance lock {}\n", **holder,
                       command ? fmt::format(" ({})", *command) : "", showName(path));
}

// Neither form writes plan.refusal, so a caller that wants it shown has to print it itself.
std::string planReport(const Plan& plan, bool failover, std::int64_t batchSize, bool json) {
    if (json) {
        return planJson(plan, failover, batchSize);
    }
    const std::size_t batches = plan.batches.size();
    std::string text;
    if (!plan.batches.empty()) {
        std::vector<Row> rows = {{"BATCH", "ACCOUNT"}};
        for (const Batch& batch : plan.batches) {
            for (std::size_t i = batch.begin; i < batch.end; ++i) {
                rows.push_back(
                    {fmt::format("{}/{}", batch.number, batches), showName(plan.accounts[i])});
            }
        }
        text += table(rows);
    }
    // Accounts of another upstream were never candidates of an upstream selection.
    std::size_t otherUpstreams = 0;
    // The heading counts as a row, which is why the table is written only above one row and the
    // summary subtracts one.
    std::vector<Row> rows = {{"LEFT OUT", "REASON"}};
    for (const LeftOut& left : plan.leftOut) {
        if (left.why == SkipReason::kOtherUpstream) {
            ++otherUpstreams;
        } else {
            rows.push_back({showName(left.account), showName(left.reason)});
        }
    }
    if (rows.size() > 1) {
        // The blank line separates two tables, so it is left out when no batch table came before.
        text += (text.empty() ? "" : "\n") + table(rows);
    }
    const std::string others = otherUpstreams == 0
                                   ? ""
                                   : fmt::format(" ({} of other upstreams not counted)",
                                                 plural(otherUpstreams, "account"));
    // With 5 accounts in 2 batches, a batch size of 3, one account left out and two of other
    // upstreams, this reads "failover: 5 accounts in 2 batches of up to 3, 1 left out (2 accounts
    // of other upstreams not counted)".
    return text + fmt::format("{}: {} in {} of up to {}, {} left out{}\n", operationName(failover),
                              plural(plan.accounts.size(), "account"), plural(batches, "batch"),
                              batchSize, rows.size() - 1, others);
}

std::string statusReport(const std::vector<AccountStatus>& accounts, bool json,
                         const AccountNotes& notes) {
    if (json) {
        std::string text;
        for (const AccountStatus& account : accounts) {
            text += jsonLine(accountJson(account, notes));
        }
        return text + jsonLine(countsJson(accounts));
    }
    // accountTable takes pointers so that waitReport can pass a subset without copying. They point
    // into accounts, which must stay unchanged until the table is built.
    std::vector<const AccountStatus*> all;
    all.reserve(accounts.size());
    for (const AccountStatus& account : accounts) {
        all.push_back(&account);
    }
    return accountTable(all, notes) + countsLine(accounts);
}

// Uses the same test as waitReport, so an account whose state cannot be read is a straggler in
// both directions.
std::vector<std::string> stragglerNames(const WaitOutcome& outcome, bool failover) {
    std::vector<std::string> names;
    for (const AccountStatus& account : outcome.last) {
        if (!hasReached(account, failover)) {
            names.push_back(account.account);
        }
    }
    return names;
}

std::string waitReport(const WaitOutcome& outcome, bool failover, std::chrono::seconds limit,
                       bool json, const AccountNotes& notes) {
    std::vector<const AccountStatus*> stragglers;
    for (const AccountStatus& account : outcome.last) {
        if (!hasReached(account, failover)) {
            stragglers.push_back(&account);
        }
    }
    if (json) {
        std::string text;
        Json names = Json::array();
        for (const AccountStatus* account : stragglers) {
            text += jsonLine(accountJson(*account, notes));
            names.push_back(account->account);
        }
        // The counts cover every account of the last reading, while the account objects before
        // them are the stragglers only.
        Json summary = countsJson(outcome.last);
        summary["until"] = operationName(failover);
        summary["reached"] = outcome.reached;
        summary["stragglers"] = std::move(names);
        return text + jsonLine(summary);
    }
    // Nobody is left to list once all have reached the state, so the table is dropped and only the
    // counts and the closing sentence remain.
    if (outcome.reached) {
        return countsLine(outcome.last) +
               fmt::format("all {} {}\n", plural(outcome.last.size(), "account"),
                           failover ? "in failover state" : "out of failover state");
    }
    // The seconds are the limit that was set, not the time measured: a limit of 60 gives "2
    // accounts not in failover state after 60 s".
    return accountTable(stragglers, notes) + countsLine(outcome.last) +
           fmt::format("{} {} after {} s\n", plural(stragglers.size(), "account"),
                       failover ? "not in failover state" : "not out of failover state",
                       limit.count());
}

// One loop serves both forms, so the totals are summed from the same entries that are shown.
std::string upstreamsReport(const UpstreamsView& view, bool json) {
    std::size_t inFailover = 0;
    std::size_t notInFailover = 0;
    std::string text;
    std::vector<Row> rows = {{"UPSTREAM", "ADDRESS", "FAILOVER", "NORMAL"}};
    for (const UpstreamAccounts& upstream : view.upstreams) {
        inFailover += upstream.inFailover;
        notInFailover += upstream.notInFailover;
        if (json) {
            Json line = record("upstream");
            line["uuid"] = upstream.uuid;
            // An empty address marks an upstream found only through its accounts; it becomes null
            // here and "(not configured)" in the table.
            line["address"] = upstream.address.empty() ? Json(nullptr) : Json(upstream.address);
            line["in_failover"] = upstream.inFailover;
            line["not_in_failover"] = upstream.notInFailover;
            text += jsonLine(line);
        } else {
            rows.push_back(
                {showName(upstream.uuid),
                 upstream.address.empty() ? "(not configured)" : showName(upstream.address),
                 std::to_string(upstream.inFailover), std::to_string(upstream.notInFailover)});
        }
    }
    // readUpstreams puts each account into exactly one of these four counts, so the sum is the
    // number of accounts: 3 + 4 + 1 + 2 gives 10.
    const std::size_t accounts =
        inFailover + notInFailover + view.withoutUpstream + view.unreadable;
    if (json) {
        Json summary = record("summary");
        summary["upstreams"] = view.upstreams.size();
        summary["accounts"] = accounts;
        summary["in_failover"] = inFailover;
        summary["not_in_failover"] = notInFailover;
        summary["without_upstream"] = view.withoutUpstream;
        summary["unreadable"] = view.unreadable;
        return text + jsonLine(summary);
    }
    return table(rows) +
           fmt::format(
               "{}, {}: {} in failover, {} not in failover, {} without an upstream, {} "
               "unreadable\n",
               plural(view.upstreams.size(), "upstream"), plural(accounts, "account"), inFailover,
               notInFailover, view.withoutUpstream, view.unreadable);
}

// Each name goes to exactly one of the two results and keeps its order, so the caller can report
// what the text lacks.
NameList nameList(const std::vector<std::string>& names) {
    NameList list;
    for (const std::string& name : names) {
        if (listFileCanHold(name)) {
            list.text += name + "\n";
        } else {
            list.unlisted.push_back(name);
        }
    }
    return list;
}

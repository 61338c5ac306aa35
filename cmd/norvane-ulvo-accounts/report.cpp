#include "cmd/norvane-ulvo-accounts/report.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;
using Row = std::vector<std::string>;

const char* operationName(bool failover) {
    return failover ? "failover" : "failback";
}

std::string plural(std::size_t n, std::string_view word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : word.ends_with('h') ? "es" : "s");
}

Json accountJson(const AccountStatus& account, const AccountNotes& notes) {
    Json line = {{"type", "account"}, {"account", account.account}};
    if (account.state) {
        line["in_failover"] = account.state->inFailover;
        line["home_upstream"] = account.state->homeUpstream;
    } else {
        line["error"] = account.state.error().message();
    }
    if (const auto note = notes.find(account.account); note != notes.end()) {
        line["note"] = note->second;
    }
    return line;
}

Row accountRow(const AccountStatus& account) {
    if (!account.state) {
        return {account.account, "unreadable", account.state.error().message()};
    }
    const std::string& home = account.state->homeUpstream;
    return {account.account, account.state->inFailover ? "in failover" : "not in failover",
            home.empty() ? "-" : home};
}

// A NOTE column only when one of the accounts has a note.
std::string accountTable(const std::vector<const AccountStatus*>& accounts,
                         const AccountNotes& notes) {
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
            rows.back().resize(3);
            rows.back().push_back(note->second);
        }
    }
    return table(rows);
}

Json countsJson(const std::vector<AccountStatus>& accounts) {
    const StatusCounts counts = countStates(accounts);
    return {{"type", "summary"},
            {"accounts", accounts.size()},
            {"in_failover", counts.inFailover},
            {"not_in_failover", counts.notInFailover},
            {"unreadable", counts.unreadable}};
}

std::string countsLine(const std::vector<AccountStatus>& accounts) {
    const StatusCounts counts = countStates(accounts);
    return fmt::format("{}: {} in failover, {} not in failover, {} unreadable\n",
                       plural(accounts.size(), "account"), counts.inFailover, counts.notInFailover,
                       counts.unreadable);
}

}  // namespace

// A name that is not valid UTF-8 is shown with U+FFFD in its place rather than
// failing the whole output.
std::string jsonLine(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string table(const std::vector<Row>& rows) {
    std::vector<std::size_t> widths;
    for (const Row& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t c = 0; c + 1 < row.size(); ++c) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    std::string text;
    for (const Row& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            text += row[c];
            if (c + 1 < row.size()) {
                text.append(widths[c] - row[c].size() + 2, ' ');
            }
        }
        text += "\n";
    }
    return text;
}

std::string lockReport(const std::string& path, const Result<std::optional<pid_t>>& holder,
                       bool json) {
    if (json) {
        Json line = {{"type", "lock"}, {"path", path}};
        if (!holder) {
            line["held"] = nullptr;
            line["error"] = holder.error().message();
        } else {
            line["held"] = holder->has_value();
            line["pid"] = holder->has_value() ? Json(**holder) : Json(nullptr);
        }
        return jsonLine(line);
    }
    if (!holder) {
        return fmt::format("cannot tell whether a run holds the instance lock: {}\n",
                           holder.error());
    }
    if (!holder->has_value()) {
        return "";
    }
    return fmt::format("a run holds the instance lock {} (process {})\n", path, **holder);
}

std::string planReport(const Plan& plan, bool failover, std::int64_t batchSize, bool json) {
    const std::size_t batches = plan.batches.size();
    if (json) {
        std::string text;
        for (const Batch& batch : plan.batches) {
            Json names = Json::array();
            for (std::size_t i = batch.begin; i < batch.end; ++i) {
                names.push_back(plan.accounts[i]);
            }
            text += jsonLine({{"type", "batch"},
                              {"number", batch.number},
                              {"of", batches},
                              {"accounts", std::move(names)}});
        }
        for (const LeftOut& left : plan.leftOut) {
            text += jsonLine(
                {{"type", "left_out"}, {"account", left.account}, {"reason", left.reason}});
        }
        return text + jsonLine({{"type", "summary"},
                                {"operation", operationName(failover)},
                                {"accounts", plan.accounts.size()},
                                {"batches", batches},
                                {"batch_size", batchSize},
                                {"left_out", plan.leftOut.size()}});
    }
    std::string text;
    if (!plan.batches.empty()) {
        std::vector<Row> rows = {{"BATCH", "ACCOUNT"}};
        for (const Batch& batch : plan.batches) {
            for (std::size_t i = batch.begin; i < batch.end; ++i) {
                rows.push_back({fmt::format("{}/{}", batch.number, batches), plan.accounts[i]});
            }
        }
        text += table(rows);
    }
    if (!plan.leftOut.empty()) {
        std::vector<Row> rows = {{"LEFT OUT", "REASON"}};
        for (const LeftOut& left : plan.leftOut) {
            rows.push_back({left.account, left.reason});
        }
        text += (text.empty() ? "" : "\n") + table(rows);
    }
    return text + fmt::format("{}: {} in {} of up to {}, {} left out\n", operationName(failover),
                              plural(plan.accounts.size(), "account"), plural(batches, "batch"),
                              batchSize, plan.leftOut.size());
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
    std::vector<const AccountStatus*> all;
    all.reserve(accounts.size());
    for (const AccountStatus& account : accounts) {
        all.push_back(&account);
    }
    return accountTable(all, notes) + countsLine(accounts);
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
        Json summary = countsJson(outcome.last);
        summary["until"] = operationName(failover);
        summary["reached"] = outcome.reached;
        summary["stragglers"] = std::move(names);
        return text + jsonLine(summary);
    }
    if (outcome.reached) {
        return countsLine(outcome.last) +
               fmt::format("all {} {}\n", plural(outcome.last.size(), "account"),
                           failover ? "in failover state" : "out of failover state");
    }
    return accountTable(stragglers, notes) + countsLine(outcome.last) +
           fmt::format("{} {} after {} s\n", plural(stragglers.size(), "account"),
                       failover ? "not in failover state" : "not out of failover state",
                       limit.count());
}

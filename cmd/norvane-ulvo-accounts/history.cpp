#include "cmd/norvane-ulvo-accounts/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/norvane-ulvo-accounts/lock-holder.h"
#include "cmd/norvane-ulvo-accounts/plan.h"
#include "cmd/norvane-ulvo-accounts/report.h"
#include "common/unique-fd.h"
#include "diag/diag.h"
#include "gateway/gateway.h"
#include "gateway/run-history.h"

namespace {

using Json = nlohmann::ordered_json;
using Row = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Reading

// The whole file at path; "" when there is none. Errors as readHistory's.
Result<std::string> readWholeFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::string();
        }
        if (errno == ELOOP) {
            return std::unexpected(errorf("open {}: a symbolic link", path));
        }
        return std::unexpected(fileOpError("open", path, errno));
    }
    const UniqueFd file(fd);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return std::unexpected(fileOpError("stat", path, errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(errorf("open {}: not a regular file", path));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(fileOpError("read", path, errno));
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The record of a line, or a discarded value. A line cut short by a full disk
// has the next record appended to it: that one is still read.
Json parseRecord(std::string_view line) {
    Json record = Json::parse(line, nullptr, false);
    if (record.is_discarded()) {
        const std::size_t last = line.rfind(R"({"v":1,)");
        if (last != std::string_view::npos && last > 0) {
            record = Json::parse(line.substr(last), nullptr, false);
        }
    }
    if (!record.is_object() || record.value("v", Json()) != Json(1) ||
        !record.value("run", Json()).is_string() || !record.value("event", Json()).is_string()) {
        return Json(Json::value_t::discarded);
    }
    return record;
}

template <typename T>
T member(const Json& record, const char* key, T fallback) {
    const auto found = record.find(key);
    if (found == record.end()) {
        return fallback;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        return found->is_string() ? found->template get<std::string>() : fallback;
    } else {
        return found->is_number_integer() ? found->template get<T>() : fallback;
    }
}

std::optional<std::int64_t> optionalInteger(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return found->get<std::int64_t>();
}

std::optional<std::string> optionalText(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::vector<std::string> names(const Json& record) {
    std::vector<std::string> accounts;
    const auto found = record.find("accounts");
    if (found != record.end() && found->is_array()) {
        for (const Json& name : *found) {
            if (name.is_string()) {
                accounts.push_back(name.get<std::string>());
            }
        }
    }
    return accounts;
}

// What a run's records say so far, before its batches are completed.
struct RunInProgress {
    HistoryRun run;
    std::int64_t plannedBatches = 0;
    bool ended = false;
};

void applyRecord(RunInProgress& r, const Json& record) {
    const std::string event = record.at("event").get<std::string>();
    HistoryRun& run = r.run;
    if (event == "selected") {
        run.accounts = member<std::size_t>(record, "accounts", 0);
        r.plannedBatches = member<std::int64_t>(record, "batches", 0);
    } else if (event == "sending") {
        HistoryBatch batch;
        batch.number = member<std::int64_t>(record, "batch", 0);
        batch.of = member<std::int64_t>(record, "of", 0);
        batch.outcome = "unknown";
        batch.time = member<std::string>(record, "time", "");
        batch.accounts = names(record);
        r.plannedBatches = std::max(r.plannedBatches, batch.of);
        run.batches.push_back(std::move(batch));
    } else if (event == "result") {
        const std::int64_t number = member<std::int64_t>(record, "batch", 0);
        if (!run.batches.empty() && run.batches.back().number == number) {
            HistoryBatch& batch = run.batches.back();
            batch.outcome = member<std::string>(record, "outcome", "unknown");
            batch.code = optionalInteger(record, "code");
            batch.message = optionalText(record, "message");
            batch.time = member<std::string>(record, "time", batch.time);
        }
    } else if (event == "end") {
        r.ended = true;
        run.status = static_cast<int>(member<std::int64_t>(record, "status", -1));
        run.message = optionalText(record, "message");
    }
}

HistoryRun startedRun(const Json& record) {
    HistoryRun run;
    run.id = record.at("run").get<std::string>();
    run.time = member<std::string>(record, "time", "");
    run.pid = member<std::int64_t>(record, "pid", 0);
    run.failover = member<std::string>(record, "direction", "failover") == "failover";
    run.route = member<std::string>(record, "route", "");
    run.selection = member<std::string>(record, "selection", "");
    run.batchSize = member<std::int64_t>(record, "batch_size", 100);
    return run;
}

// The run with its unsent batches and its state.
HistoryRun finished(RunInProgress r, std::optional<pid_t> runningPid) {
    HistoryRun run = std::move(r.run);
    const std::int64_t lastSent = run.batches.empty() ? 0 : run.batches.back().number;
    for (std::int64_t number = lastSent + 1; number <= r.plannedBatches; ++number) {
        run.batches.push_back({.number = number,
                               .of = r.plannedBatches,
                               .outcome = "never_sent",
                               .code = std::nullopt,
                               .message = std::nullopt,
                               .time = "",
                               .accounts = {}});
    }
    if (r.ended) {
        run.state = "ended";
    } else if (runningPid && *runningPid == run.pid) {
        run.state = "running";
    } else {
        run.state = "interrupted";
    }
    return run;
}

// ---------------------------------------------------------------------------
// Showing

const char* direction(const HistoryRun& run) {
    return run.failover ? "failover" : "failback";
}

Json optionalJson(const auto& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json runJson(const HistoryRun& run) {
    return {{"v", 1},
            {"run", run.id},
            {"time", run.time},
            {"pid", run.pid},
            {"direction", direction(run)},
            {"route", run.route},
            {"selection", run.selection},
            {"accounts", run.accounts},
            {"batches", run.batches.size()},
            {"accepted", run.count("accepted")},
            {"refused", run.count("refused")},
            {"unknown", run.count("unknown")},
            {"not_sent", run.count("not_sent")},
            {"never_sent", run.count("never_sent")},
            {"state", run.state},
            {"status", optionalJson(run.status)},
            {"message", optionalJson(run.message)}};
}

std::string endText(const HistoryRun& run) {
    if (run.state == "ended" && run.status) {
        return fmt::format("status {}", *run.status);
    }
    return run.state;
}

std::string outcomeText(std::string_view outcome) {
    if (outcome == "not_sent") {
        return "not sent";
    }
    if (outcome == "never_sent") {
        return "never sent";
    }
    return std::string(outcome);
}

// The run of the history with id, ending the process with 255 when there is none.
const HistoryRun& findRun(const std::vector<HistoryRun>& runs, const std::string& id) {
    const auto found =
        std::ranges::find_if(runs, [&id](const HistoryRun& run) { return run.id == id; });
    if (found == runs.end()) {
        dief(kExitConfig, "no run \"{}\" in the history {}", id, getHistoryFilePath());
    }
    return *found;
}

// The accounts the run's selection gives now, in its order; the process ends
// with 255 when the selection cannot be read.
std::vector<std::string> selectionNow(const HistoryRun& run) {
    Selection selection;
    if (run.route == "upstream") {
        selection.upstreamUuid = run.selection;
    } else if (run.route == "list") {
        selection.in = run.selection;
    } else {
        selection.account = run.selection;
    }
    auto plan = makePlan(selection, run.failover, run.batchSize);
    if (!plan) {
        dief(kExitConfig, "cannot list the accounts run {} never sent: {}", run.id, plan.error());
    }
    return std::move(plan->accounts);
}

std::optional<pid_t> lockHolderQuietly() {
    const auto holder = findLockHolder(getLockFilePath());
    return holder ? *holder : std::nullopt;
}

}  // namespace

std::size_t HistoryRun::count(std::string_view outcome) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        batches, [outcome](const HistoryBatch& batch) { return batch.outcome == outcome; }));
}

Result<std::vector<HistoryRun>> readHistory(const std::string& path,
                                            std::optional<pid_t> runningPid) {
    TRY_ASSIGN(const std::string text, readWholeFile(path));
    std::vector<RunInProgress> runs;
    std::unordered_map<std::string, std::size_t> index;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const Json record = parseRecord(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (record.is_discarded()) {
            continue;
        }
        const std::string id = record.at("run").get<std::string>();
        if (record.at("event") == "start") {
            if (index.emplace(id, runs.size()).second) {
                runs.push_back({startedRun(record), 0, false});
            }
        } else if (const auto found = index.find(id); found != index.end()) {
            applyRecord(runs[found->second], record);
        }
    }
    std::vector<HistoryRun> finishedRuns;
    finishedRuns.reserve(runs.size());
    for (RunInProgress& run : runs) {
        finishedRuns.push_back(finished(std::move(run), runningPid));
    }
    return finishedRuns;
}

std::string historyReport(const std::vector<HistoryRun>& runs, std::int64_t limit, bool json) {
    const std::size_t shown =
        limit > 0 ? std::min(runs.size(), static_cast<std::size_t>(limit)) : runs.size();
    std::string text;
    std::vector<Row> rows = {{"RUN", "STARTED", "DIRECTION", "SELECTION", "ACCOUNTS", "ACCEPTED",
                              "REFUSED", "UNKNOWN", "NEVER SENT", "END"}};
    for (std::size_t i = 0; i < shown; ++i) {
        const HistoryRun& run = runs[runs.size() - 1 - i];
        if (json) {
            text += jsonLine(runJson(run));
            continue;
        }
        rows.push_back({run.id, run.time, direction(run), run.route + " " + run.selection,
                        std::to_string(run.accounts), std::to_string(run.count("accepted")),
                        std::to_string(run.count("refused")), std::to_string(run.count("unknown")),
                        std::to_string(run.count("not_sent") + run.count("never_sent")),
                        endText(run)});
    }
    if (json) {
        return text;
    }
    return runs.empty() ? "no runs in the history\n" : table(rows);
}

std::string runReport(const HistoryRun& run, bool json) {
    if (json) {
        std::string text = jsonLine(runJson(run));
        for (const HistoryBatch& batch : run.batches) {
            text += jsonLine({{"v", 1},
                              {"run", run.id},
                              {"batch", batch.number},
                              {"of", batch.of},
                              {"outcome", batch.outcome},
                              {"code", optionalJson(batch.code)},
                              {"message", optionalJson(batch.message)},
                              {"accounts", batch.accounts}});
        }
        return text;
    }
    std::string text =
        fmt::format("run {}: {} of {} {}, {} accounts in {} batches of up to {}, started {}, {}\n",
                    run.id, direction(run), run.route, run.selection, run.accounts,
                    run.batches.size(), run.batchSize, run.time, endText(run));
    if (run.message) {
        text += fmt::format("  {}\n", *run.message);
    }
    if (run.batches.empty()) {
        return text;
    }
    std::vector<Row> rows = {{"BATCH", "OUTCOME", "CODE", "ACCOUNT"}};
    for (const HistoryBatch& batch : run.batches) {
        const std::string number = fmt::format("{}/{}", batch.number, batch.of);
        const std::string code = batch.code ? std::to_string(*batch.code) : "-";
        if (batch.accounts.empty()) {
            rows.push_back({number, outcomeText(batch.outcome), code, "-"});
        }
        for (const std::string& account : batch.accounts) {
            rows.push_back({number, outcomeText(batch.outcome), code, account});
        }
    }
    return text + "\n" + table(rows);
}

std::string remainingList(const HistoryRun& run, std::span<const std::string> neverSent,
                          const RetryPolicy& policy) {
    std::unordered_set<std::string> handled;
    for (const HistoryBatch& batch : run.batches) {
        handled.insert(batch.accounts.begin(), batch.accounts.end());
    }
    const auto notThereYet = [&](const std::string& name) {
        const StateRead state = readAccountState(name, policy);
        return !state || state->inFailover != run.failover;
    };
    // A newline in the selection would end the comment line.
    std::string selection = run.selection;
    std::ranges::replace_if(
        selection, [](char c) { return c == '\n' || c == '\r'; }, '?');
    std::string text = fmt::format("# what run {} ({} of {} {}) did not get accepted\n", run.id,
                                   direction(run), run.route, selection);
    const auto group = [&](const std::string& why, std::span<const std::string> accounts) {
        std::string names;
        for (const std::string& name : accounts) {
            if (notThereYet(name)) {
                names += name + "\n";
            }
        }
        if (!names.empty()) {
            text += "# " + why + "\n" + names;
        }
    };
    for (const HistoryBatch& batch : run.batches) {
        if (batch.outcome == "refused") {
            group(fmt::format("refused in batch {}{}", batch.number,
                              batch.code ? fmt::format(" (code {})", *batch.code) : std::string()),
                  batch.accounts);
        } else if (batch.outcome == "unknown") {
            group(
                fmt::format("outcome unknown in batch {}: check before resubmitting", batch.number),
                batch.accounts);
        } else if (batch.outcome == "not_sent") {
            group(fmt::format("never sent (batch {} failed before it went out)", batch.number),
                  batch.accounts);
        }
    }
    std::vector<std::string> rest;
    for (const std::string& name : neverSent) {
        if (!handled.contains(name)) {
            rest.push_back(name);
        }
    }
    group("never sent", rest);
    return text;
}

std::map<std::string, std::string> acceptedNotChanged(const std::vector<HistoryRun>& runs,
                                                      const std::vector<AccountStatus>& accounts) {
    struct Acceptance {
        const HistoryRun* run;
        const HistoryBatch* batch;
    };
    std::unordered_map<std::string, Acceptance> last;
    for (const HistoryRun& run : runs) {
        for (const HistoryBatch& batch : run.batches) {
            if (batch.outcome == "accepted") {
                for (const std::string& name : batch.accounts) {
                    last[name] = {&run, &batch};
                }
            }
        }
    }
    std::map<std::string, std::string> notes;
    for (const AccountStatus& account : accounts) {
        const auto found = last.find(account.account);
        if (found == last.end() || hasReached(account, found->second.run->failover)) {
            continue;
        }
        // "2026-12-16T20:30:15.123Z": HH:MM at 11.
        const std::string& time = found->second.batch->time;
        notes[account.account] =
            fmt::format("accepted {} by run {}, state not changed yet",
                        time.size() >= 16 ? time.substr(11, 5) : "--:--", found->second.run->id);
    }
    return notes;
}

bool isHistoryCommand(const AccountsCommand& command) {
    return command.kind == AccountsCommand::Kind::kHistory ||
           command.kind == AccountsCommand::Kind::kHistoryShow ||
           command.kind == AccountsCommand::Kind::kHistoryRemaining;
}

int runHistoryCommand(const AccountsCommand& command) {
    auto runs = readHistory(getHistoryFilePath(), lockHolderQuietly());
    if (!runs) {
        dief(kExitConfig, "cannot read the history: {}", runs.error());
    }
    switch (command.kind) {
        case AccountsCommand::Kind::kHistoryShow:
            writeStdout(runReport(findRun(*runs, command.run), command.json));
            break;
        case AccountsCommand::Kind::kHistoryRemaining: {
            const HistoryRun& run = findRun(*runs, command.run);
            writeStdout(remainingList(run, selectionNow(run)));
            break;
        }
        default:
            writeStdout(historyReport(*runs, command.limit, command.json));
            break;
    }
    return kAccountsDone;
}

std::map<std::string, std::string> historyNotes(const std::vector<AccountStatus>& accounts) {
    const auto runs = readHistory(getHistoryFilePath(), std::nullopt);
    return runs ? acceptedNotChanged(*runs, accounts) : std::map<std::string, std::string>{};
}

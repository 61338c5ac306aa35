// norvane-ulvo-accounts: which accounts a failover or failback run would send,
// and the state of the accounts before and after. Reads the gateway's files
// only: it writes nothing, takes no lock and talks to no service.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/norvane-ulvo-accounts/command-line.h"
#include "cmd/norvane-ulvo-accounts/gateway-checks.h"
#include "cmd/norvane-ulvo-accounts/history.h"
#include "cmd/norvane-ulvo-accounts/lock-holder.h"
#include "cmd/norvane-ulvo-accounts/plan.h"
#include "cmd/norvane-ulvo-accounts/report.h"
#include "cmd/norvane-ulvo-accounts/status.h"
#include "cmd/norvane-ulvo-accounts/upstreams.h"
#include "cmd/norvane-ulvo-accounts/wait-signals.h"
#include "common/format.h"
#include "diag/diag.h"
#include "gateway/gateway.h"

namespace {

[[noreturn]] void usageFailure(const Error& error) {
    writeStderr(fmt::format("norvane-ulvo-accounts: {}\n\n{}", error, accountsUsageText()));
    exitProcess(kAccountsUsage);
}

// --names: the names on standard output, and on standard error each name a
// list file cannot hold, which is left out.
void writeNames(const std::vector<std::string>& names) {
    const NameList list = nameList(names);
    writeStdout(list.text);
    for (const std::string& name : list.unlisted) {
        writeStderr(fmt::format("account '{}' cannot be written in a list file; not listed\n",
                                showName(name)));
    }
}

// A refused plan is still written in full before the refusal ends the process with kExitConfig, so
// the reader sees which accounts were left out and why. The code after each dief relies on it not
// returning: plan is dereferenced straight after the error check.
int runPlan(const AccountsCommand& c) {
    auto plan = makePlan(c.selection, c.failover, c.batchSize);
    if (!plan) {
        dief(kExitConfig, "{}", plan.error());
    }
    if (c.names) {
        writeNames(plan->accounts);
    } else {
        writeStdout(planReport(*plan, c.failover, c.batchSize, c.json));
    }
    if (plan->refusal) {
        dief(kExitConfig, "{}", *plan->refusal);
    }
    return kAccountsDone;
}

// Needs both untilFailover and waitSeconds, which are dereferenced without a check. runStatus
// tests only waitSeconds before calling, so the command line must set the two together.
int runWait(const AccountsCommand& c) {
    const bool failover = *c.untilFailover;
    const std::chrono::seconds limit(*c.waitSeconds);
    // The lambdas below hold a reference to signals, so it has to be declared before them and
    // outlive waitForState. The same sleep serves the pauses of the wait and those of the retries,
    // so both go through signals.
    WaitSignals signals(failover, ::isatty(STDERR_FILENO) == 1);
    const SleepFn sleep = [&signals](std::chrono::milliseconds d) { signals.sleep(d); };
    const WaitClock clock{.sleep = sleep};
    auto outcome = waitForState(
        c.selection, failover, limit, clock,
        [&signals](std::size_t reached, std::size_t total) { signals.reading(reached, total); },
        RetryPolicy{.sleep = sleep});
    // Comes before the outcome is looked at, so that it also runs when the wait failed and dief
    // ends the process, and before the names or the report are written.
    signals.finish();
    if (!outcome) {
        dief(kExitConfig, "{}", outcome.error());
    }
    if (c.names) {
        writeNames(stragglerNames(*outcome, failover));
    } else {
        writeStdout(waitReport(*outcome, failover, limit, c.json, historyNotes(outcome->last)));
    }
    // Running out of time is not an error: the names or the report have been written by now, and
    // only the exit status tells the two outcomes apart.
    return outcome->reached ? kAccountsDone : kAccountsWaitRanOut;
}

// With a wait asked for, runWait takes over completely; otherwise the state is read once. The
// history is consulted only for the report, so --names does not depend on it.
int runStatus(const AccountsCommand& c) {
    if (c.waitSeconds) {
        return runWait(c);
    }
    auto accounts = readStatus(c.selection);
    if (!accounts) {
        dief(kExitConfig, "{}", accounts.error());
    }
    if (c.names) {
        std::vector<std::string> names;
        for (const AccountStatus& account : *accounts) {
            names.push_back(account.account);
        }
        writeNames(names);
    } else {
        writeStdout(statusReport(*accounts, c.json, historyNotes(*accounts)));
    }
    return kAccountsDone;
}

int runUpstreams(const AccountsCommand& c) {
    // The names come from configuredUpstreams alone; readUpstreams is called only for the report,
    // so an error from it cannot stop --names.
    if (c.names) {
        auto uuids = configuredUpstreams();
        if (!uuids) {
            dief(kExitConfig, "{}", uuids.error());
        }
        for (const std::string& uuid : *uuids) {
            writeStdout(uuid + "\n");
        }
        return kAccountsDone;
    }
    auto view = readUpstreams();
    if (!view) {
        dief(kExitConfig, "{}", view.error());
    }
    writeStdout(upstreamsReport(*view, c.json));
    return kAccountsDone;
}

// Whether a run holds the instance lock: on standard error for people, as the
// first JSON line with --json, not at all with --names.
void reportLock(const AccountsCommand& c) {
    const std::string lockPath = getLockFilePath();
    const auto holder = findLockHolder(lockPath);
    // holder has two layers: the first * takes the value out of the Result, the second the pid out
    // of the optional. A pid of 0, a lock whose process was not found, is looked up too; /proc has
    // no entry 0, so command stays empty.
    const std::optional<std::string> command =
        holder && holder->has_value() ? processCommand(**holder) : std::nullopt;
    // A failed lookup is passed on inside holder instead of ending the process, so the command
    // itself still runs after it.
    const std::string report = lockReport(lockPath, holder, command, c.json);
    if (c.json) {
        writeStdout(report);
    } else {
        writeStderr(report);
    }
}

// main has already dealt with the kinds that only break here. They are listed in place of a
// default so that a compiler warning can point out a new kind that has no case.
int runCommand(const AccountsCommand& c) {
    switch (c.kind) {
        case AccountsCommand::Kind::kPlan:
            return runPlan(c);
        case AccountsCommand::Kind::kStatus:
            return runStatus(c);
        case AccountsCommand::Kind::kUpstreams:
            return runUpstreams(c);
        case AccountsCommand::Kind::kHelp:
        case AccountsCommand::Kind::kVersion:
        case AccountsCommand::Kind::kHistory:
        case AccountsCommand::Kind::kHistoryShow:
        case AccountsCommand::Kind::kHistoryRemaining:
            break;
    }
    return kAccountsDone;
}

}  // namespace

// Help, history and version return before checkGatewayLikeARun and reportLock, so neither runs for
// them. For the other kinds reportLock must come before runCommand, since with --json its line has
// to be the first on standard output.
int main(int argc, char** argv) {
    // The failover tool's manual teaches kill -USR1; it never ends this program.
    ::signal(SIGUSR1, SIG_IGN);
    const auto command = parseAccountsCommandLine(argc, argv);
    if (!command) {
        usageFailure(command.error());
    }
    if (command->kind == AccountsCommand::Kind::kHelp) {
        writeStdout(accountsUsageText());
        return kAccountsDone;
    }
    if (isHistoryCommand(*command)) {
        return runHistoryCommand(*command);
    }
    if (command->kind == AccountsCommand::Kind::kVersion) {
        writeStdout("norvane-ulvo-accounts " ULVO_VERSION "\n");
        return kAccountsDone;
    }
    checkGatewayLikeARun(command->selection);
    reportLock(*command);
    return runCommand(*command);
}

// norvane-ulvo-accounts: which accounts a failover or failback run would send,
// and the state of the accounts before and after. Reads the gateway's files
// only: it writes nothing, takes no lock and talks to no service.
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
#include "cmd/norvane-ulvo-failover/diag.h"
#include "cmd/norvane-ulvo-failover/gateway.h"

namespace {

[[noreturn]] void usageFailure(const Error& error) {
    writeStderr(fmt::format("norvane-ulvo-accounts: {}\n\n{}", error, accountsUsageText()));
    exitProcess(kAccountsUsage);
}

int runPlan(const AccountsCommand& c) {
    auto plan = makePlan(c.selection, c.failover, c.batchSize);
    if (!plan) {
        dief(kExitConfig, "{}", plan.error());
    }
    writeStdout(planReport(*plan, c.failover, c.batchSize, c.json));
    if (plan->refusal) {
        dief(kExitConfig, "{}", *plan->refusal);
    }
    return kAccountsDone;
}

// On a terminal, the count so far on one line of standard error, rewritten
// after each reading; nothing off a terminal.
WaitProgressFn terminalProgress(bool failover) {
    if (::isatty(STDERR_FILENO) != 1) {
        return {};
    }
    return [failover](std::size_t reached, std::size_t total) {
        writeStderr(fmt::format("\r\33[Kwaiting: {} of {} accounts {}", reached, total,
                                failover ? "in failover state" : "out of failover state"));
    };
}

int runStatus(const AccountsCommand& c) {
    if (!c.waitSeconds) {
        auto accounts = readStatus(c.selection);
        if (!accounts) {
            dief(kExitConfig, "{}", accounts.error());
        }
        writeStdout(statusReport(*accounts, c.json, historyNotes(*accounts)));
        return kAccountsDone;
    }
    const bool failover = *c.untilFailover;
    const std::chrono::seconds limit(*c.waitSeconds);
    const WaitProgressFn progress = terminalProgress(failover);
    auto outcome = waitForState(c.selection, failover, limit, WaitClock{}, progress);
    if (progress) {
        writeStderr("\r\33[K");
    }
    if (!outcome) {
        dief(kExitConfig, "{}", outcome.error());
    }
    writeStdout(waitReport(*outcome, failover, limit, c.json, historyNotes(outcome->last)));
    return outcome->reached ? kAccountsDone : kAccountsWaitRanOut;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto command = parseAccountsCommandLine(args);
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
    checkGatewayLikeARun(command->selection);
    const std::string lockPath = getLockFilePath();
    writeStdout(lockReport(lockPath, findLockHolder(lockPath), command->json));
    return command->kind == AccountsCommand::Kind::kPlan ? runPlan(*command) : runStatus(*command);
}

/*
 * Feeds a tally with the reasons that the account readers give for leaving accounts out, and
 * compares its one-line summary with the expected text. The fixture builds a temporary gateway
 * with accounts in different states, and a case reads them either by upstream or from a list file.
 * Reasons go from reader to listener to tally, so a case checks the choice of reason together with
 * the wording.
 */
#include "gateway/skip-tally.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gateway/accounts.h"
#include "tests/test-support/temp-tree.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kUpstream = "5f0c3a52-8e1b-4d7a-9c2e-0b1d2e3f4a5b";

struct TallyCase {
    std::string name;
    bool failover;
    std::string list;  // empty: the upstream route
    std::string summary;
};

void PrintTo(const TallyCase& c, std::ostream* os) {
    *os << c.name;
}

// The real account store over a gateway with an account for every reason to
// be left out; the tally hears its reasons as the run driver's listener does.
class SkipTallyTest : public testing::TestWithParam<TallyCase> {
  protected:
    TempDir tmp;
    const std::string root = tmp / "gw";
    const fs::path files = fs::path(root) / "var/files";
    GatewaySettings settings = GatewaySettings::withRoot(root);

    void SetUp() override {
        const std::string home = "rp.home-dc-uid = " + std::string(kUpstream) + "\n";
        writeFile(files / "ready" / ".info", home + "failover = 0\n");
        writeFile(files / "done" / ".info", home + "failover = 1\n");
        writeFile(files / "elsewhere" / ".info", "rp.home-dc-uid = other\n");
        writeFile(files / "broken" / ".info", "failover\n");
        writeFile(files / "busy" / ".info", home);
        fs::create_directories(files / "dangling");
        // The link points at a name that doesn't exist: the account has a directory but no state
        // file that can be opened.
        fs::create_symlink("missing", files / "dangling" / ".info");
    }
};

TEST_P(SkipTallyTest, CountsEveryReasonOnce) {
    const TallyCase& c = GetParam();
    // Held until the test ends, so the retries on this state file run out and the account counts
    // as busy.
    LockHolder busy((files / "busy" / ".info").string());
    SkipTally tally;
    const SkipFn listener = [&](std::string_view, const Skip& why) { tally.add(why.reason); };
    // The sleep does nothing, so running out of retries takes no real time.
    const RetryPolicy policy{[](milliseconds) {}, {milliseconds(1), milliseconds(2)}};
    const auto accounts =
        c.list.empty()
            ? getAccountsFromUpstream(kUpstream, c.failover, listener, policy)
            : readAccountsFromFile(tmp.write("list", c.list), c.failover, listener, policy);
    ASSERT_TRUE(accounts.has_value()) << accounts.error().message();
    // The wait shown is the value passed here, 7750 ms as 7.75 s, not a measured one. A name
    // listed twice counts twice: ready in the failback list makes the 2 not in failover.
    EXPECT_EQ(tally.summary(c.failover, milliseconds(7750)), c.summary);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, SkipTallyTest,
    testing::Values(
        TallyCase{"UpstreamFailover", true, "",
                  "left out 5 accounts: 1 already in failover, 1 of another upstream, 1 without "
                  "a state file, 1 with the state file busy after 7.75 s, 1 with an unreadable "
                  "state file (norvane-ulvo-accounts plan with the same options names them)"},
        TallyCase{"ListFailback", false, "ready\ndone\n../x\nghost\nready\n",
                  "left out 4 accounts: 2 not in failover, 1 without a state file, 1 not a valid "
                  "account name (norvane-ulvo-accounts plan with the same options names them)"},
        TallyCase{"OneLeftOut", true, "ready\ndone\n",
                  "left out 1 account: 1 already in failover (norvane-ulvo-accounts plan with the "
                  "same options names it)"}),
    [](const auto& tc) { return tc.param.name; });

}  // namespace

// The account store: which accounts a run may process, decided from their
// state files R/var/files/<name>/.info, and the upstream entries of the
// reverse-proxy settings.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sleep.h"
#include "dyx_io/config/config.h"

// Told that the settings file at path is busy, right before the wait of retry
// of retries.
using BusyFileFn = std::function<void(std::string_view path, int retry, int retries)>;

// How a busy settings file is retried: one attempt per delay, each busy attempt
// followed by its delay (the last one included); onBusy (when set) hears of
// each of those waits.
struct RetryPolicy {
    SleepFn sleep = realSleep;
    std::vector<std::chrono::milliseconds> delays = {
        std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::seconds(1),
        std::chrono::seconds(2), std::chrono::seconds(4)};
    BusyFileFn onBusy = {};
};

// Why the account store leaves an account out.
enum class SkipReason {
    kDirection,      // already in failover (failover run), or not (failback run)
    kOtherUpstream,  // belongs to another upstream
    kNoStateFile,    // no .info
    kBusy,           // .info still busy after every wait
    kUnreadable,     // .info cannot be read or parsed, or the account directory cannot be listed
    kInvalidName,    // not a single directory name
};

// The names of the reasons in the run history's left-out counts, in the order
// of SkipReason.
inline constexpr std::array<std::string_view, 6> kSkipReasonNames = {
    "already_in_state", "other_upstream", "no_state_file", "busy", "unreadable", "invalid_name"};

// Why an account is left out, with what the text of the reason is made of.
// The views and the pointer belong to the account store: they hold for the
// call that hands the Skip over, no longer.
struct Skip {
    SkipReason reason = SkipReason::kUnreadable;
    bool failover = true;               // kDirection: the direction of the run
    std::string_view otherUpstream{};   // kOtherUpstream: the upstream the state file names
    const Error* stateError = nullptr;  // kBusy, kUnreadable: why the state file did not parse
    std::string_view directory{};       // kUnreadable without stateError: the account
    int directoryErrno = 0;             // directory the process may not list, and why
};

// The text of a skip, as a run shows it, with the parse error (and its error
// number) in its chain: "invalid account name", "account directory or .info
// file does not exist", "failed to parse .info file: <error>", "open DIR:
// <system text>", "account belongs to different upstream: <rp.home-dc-uid>",
// "account is already in failover state", "account is not in failover state".
Error skipError(const Skip& skip);

// Told about each account a list route leaves out, and why.
using SkipFn = std::function<void(std::string_view name, const Skip& why)>;

// Told, right before a list route checks an account, how many it has checked
// and how many it lists (0: not known in advance, a list file read as it goes).
using ScanProgressFn = std::function<void(std::size_t checked, std::size_t listed)>;

// The value of rp.upstreams[<upstreamUuid>].<name> in the reverse-proxy
// settings; empty when the key is missing.
std::string getUpstreamValue(std::string_view name, std::string_view upstreamUuid,
                             config::DYXConfig rp);

// Whether the upstream has an address in the reverse-proxy settings, as a run
// requires of an upstream selection. Error: "upstream UUID '<upstreamUuid>' not
// found in rp config".
Result<void> checkUpstreamConfigured(std::string_view upstreamUuid, config::DYXConfig rp);

// Parses the settings file at path, trying again after each delay while the
// file is busy (another process holds a write lock on it). Error: ParseFile's
// "invalid config file: <system text>"; after the last busy attempt it tests as
// EBUSY. The caller closes the handle.
Result<config::DYXConfig> parseFileRetryable(std::string_view path, const RetryPolicy& policy = {});

// Whether the account may be processed in this direction (failover true for a
// failover run). With a non-empty upstreamUuid the account must belong to that
// upstream. Errors, the first that applies: "invalid account name" (not a single
// directory name; nothing is read), "account directory or .info file does not
// exist", "failed to parse .info file: <error>" (wrapping the parse error),
// "account belongs to different upstream: <rp.home-dc-uid>", "account is already
// in failover state", "account is not in failover state". Whether the state
// file exists is told by the status of its path, read only after a failed parse.
Result<void> validateAccount(std::string_view name, bool failover, std::string_view upstreamUuid,
                             const RetryPolicy& policy = {});

// Whether the account may be processed, decided as validateAccount does; when
// it may not, onSkip hears why. Error: "failed to parse .info file: <error>"
// when the machine is out of descriptors or memory.
Result<bool> checkAccount(std::string_view name, bool failover, std::string_view upstreamUuid,
                          const SkipFn& onSkip, const RetryPolicy& policy = {});

// The accounts of the upstream that pass validation, in byte order of their
// directory names under R/var/files: each directory (or link to one) there that
// lists a .info entry, hidden ones included; a directory the process may enter
// but not read lists nothing. Accounts that fail validation are left out (onSkip
// hears of them). An account-files directory that cannot be read gives an empty
// list. Errors, when the machine is out of descriptors or memory (EMFILE, ENFILE,
// ENOMEM), so that accounts would be left out for no fault of theirs: "account
// 'NAME': failed to parse .info file: <error>", "open DIR: <system text>", "read
// DIR: <system text>". onProgress hears of each candidate.
Result<std::vector<std::string>> getAccountsFromUpstream(std::string_view upstreamUuid,
                                                         bool failover, const SkipFn& onSkip = {},
                                                         const RetryPolicy& policy = {},
                                                         const ScanProgressFn& onProgress = {});

// The names in the list file that pass validation (no upstream check), in file
// order, duplicates kept: one name per line, trimmed of Unicode white space;
// empty lines and lines beginning with '#' are ignored; a line holds at most
// 65,535 bytes before its line feed. The file is opened without waiting for a
// writer: a FIFO that none holds open reads as empty. Accounts that fail validation are left out
// (onSkip hears of them). Errors: "failed to open file PATH: open PATH: <system
// text>"; "error reading file PATH: <error>" for a read error ("read PATH:
// <system text>") or a longer line ("token too long"); "account 'NAME': failed
// to parse .info file: <error>" when the machine is out of descriptors or
// memory (EMFILE, ENFILE, ENOMEM). onProgress hears of each name read.
Result<std::vector<std::string>> readAccountsFromFile(std::string_view path, bool failover,
                                                      const SkipFn& onSkip = {},
                                                      const RetryPolicy& policy = {},
                                                      const ScanProgressFn& onProgress = {});

// What an account's state file says: its home upstream (rp.home-dc-uid, empty
// when missing) and whether it is in failover state (failover is "1").
struct AccountState {
    std::string homeUpstream;
    bool inFailover = false;
};

// Why an account's state cannot be read: kInvalidName, kNoStateFile, kBusy or
// kUnreadable, and its text.
struct StateUnreadable {
    SkipReason reason = SkipReason::kUnreadable;
    Error error;
    const std::string& message() const { return error.message(); }
};

// What an account's state file says, or why it cannot be read.
using StateRead = std::expected<AccountState, StateUnreadable>;

// Reads the account's state file by the reader validation uses: the same busy
// retries, and the same decision between a missing, busy and unreadable file.
// Errors, as validateAccount gives them: "invalid account name", "account
// directory or .info file does not exist", "failed to parse .info file:
// <error>" (kBusy or kUnreadable; also when the machine is out of descriptors
// or memory).
StateRead readAccountState(std::string_view name, const RetryPolicy& policy = {});

// The names a list file holds, in file order, duplicates kept, by the rules of
// readAccountsFromFile but without validation. Errors as readAccountsFromFile's.
Result<std::vector<std::string>> readAccountNamesFromFile(std::string_view path);

// Whether a line of a list file can name the account: a name that the reading
// rules would trim, skip as a comment or split cannot be written there.
bool listFileCanHold(std::string_view name);

// The account directories under R/var/files that hold a .info entry, in byte
// order: the candidates of getAccountsFromUpstream. Errors as
// getAccountsFromUpstream's listing: "open DIR: <system text>" or "read DIR: <system
// text>" when the machine is out of descriptors or memory.
Result<std::vector<std::string>> listAccountDirectories();

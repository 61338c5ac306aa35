#include "gateway/accounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/format.h"
#include "common/unique-fd.h"
#include "gateway/gateway.h"

namespace {

constexpr std::string_view kStateFileName = ".info";
constexpr std::size_t kMaxLineLength = 65535;
constexpr std::size_t kReadBufferSize = std::size_t{256} * 1024;

const Error& noStateFileError() {
    static const Error error = Error::sentinel("account directory or .info file does not exist");
    return error;
}

// A name that is exactly one directory entry of the account-files directory,
// so that joining it cannot lead anywhere else.
bool isSingleDirectoryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           std::memchr(name.data(), '/', name.size()) == nullptr &&
           std::memchr(name.data(), '\0', name.size()) == nullptr;
}

// The machine is out of descriptors or memory: no property of an account, and
// a list route that went on would leave accounts out without a word.
constexpr std::array kMachineErrnos = {EMFILE, ENFILE, ENOMEM};

bool isMachineErrno(int err) {
    return std::ranges::find(kMachineErrnos, err) != kMachineErrnos.end();
}

bool isMachineFailure(const Error& error) {
    return std::ranges::any_of(kMachineErrnos, [&](int err) { return error.is(err); });
}

bool pathMissing(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) != 0 && errno == ENOENT;
}

bool entryMissing(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// Whether a parsed state file puts the account in failover state: failover is "1".
bool inFailoverState(config::DYXConfig state) {
    const auto failoverValue = config::GetStringView(state, "failover");
    return failoverValue && *failoverValue == "1";
}

// The upstream a parsed state file names as home (rp.home-dc-uid); empty when
// missing. A view into the set: it lives as long as the set.
std::string_view homeUpstreamOf(config::DYXConfig state) {
    return config::GetStringView(state, "rp.home-dc-uid").value_or(std::string_view());
}

// The state file of an account parsed (the caller closes it), or why it
// cannot be read.
using StateFile = std::expected<config::DYXConfig, Skip>;

// Reads accounts' state files as a run decides about them, for the run and
// for norvane-ulvo-accounts alike, reusing one path buffer. What a read that
// failed found is kept until the next read, for the text of its reason.
class StateFileReader {
  public:
    explicit StateFileReader(const RetryPolicy& policy) : policy_(policy) {}
    StateFileReader(const StateFileReader&) = delete;
    StateFileReader& operator=(const StateFileReader&) = delete;

    // R/var/files, found when first needed.
    const std::string& accountFilesDir() {
        if (accountFilesDir_.empty()) {
            accountFilesDir_ = joinPath({getUlvoRootDir(), "/var/files"});
        }
        return accountFilesDir_;
    }
    // The state file path of the last account read.
    const std::string& statePath() const { return statePath_; }

    // The account's state file, retried while busy, or why it cannot be read:
    // kInvalidName (nothing is read), kNoStateFile, kBusy (still busy after the
    // last attempt), kUnreadable. Whether a state file that failed to parse
    // exists is told by the status of its path, not by the parse's error number
    // (a settings library may report ENOENT for a file that exists). Error:
    // "failed to parse .info file: <error>" when the machine is out of
    // descriptors or memory, so that nothing can be said about the account.
    Result<StateFile> read(std::string_view name) {
        if (!isSingleDirectoryName(name)) {
            return StateFile(std::unexpected(Skip{.reason = SkipReason::kInvalidName}));
        }
        // The same as joinPath({dir, name, ".info"}): dir is clean and not "/",
        // name is one element other than "." and "..".
        statePath_.assign(accountFilesDir())
            .append("/")
            .append(name)
            .append("/")
            .append(kStateFileName);
        auto parsed = parseFileRetryable(statePath_, policy_);
        if (parsed) {
            return StateFile(*parsed);
        }
        Error& cause = parsed.error();
        if (isMachineFailure(cause)) {
            return std::unexpected(wrapf(cause, "failed to parse .info file: {}", cause));
        }
        if (pathMissing(statePath_)) {
            return StateFile(std::unexpected(Skip{.reason = SkipReason::kNoStateFile}));
        }
        const SkipReason reason = cause.is(EBUSY) ? SkipReason::kBusy : SkipReason::kUnreadable;
        parseError_.emplace(std::move(cause));
        return StateFile(std::unexpected(Skip{.reason = reason, .stateError = &*parseError_}));
    }

  private:
    std::string accountFilesDir_;
    std::string statePath_;
    std::optional<Error> parseError_;  // of the last kBusy or kUnreadable
    const RetryPolicy& policy_;
};

// That an account may be processed, or why not.
using Admission = std::expected<void, Skip>;

// Validates many accounts against their state files. What a check read to
// turn an account down is kept until the next check, for the Skip it gives.
class AccountChecker {
  public:
    explicit AccountChecker(const RetryPolicy& policy) : reader_(policy) {}

    const std::string& accountFilesDir() { return reader_.accountFilesDir(); }
    const std::string& statePath() const { return reader_.statePath(); }

    // Whether the account may be processed in this direction, or why not.
    // Error: that of StateFileReader::read, when the machine is out of
    // descriptors or memory.
    Result<Admission> allows(std::string_view name, bool failover, std::string_view upstreamUuid) {
        TRY_ASSIGN(const StateFile parsed, reader_.read(name));
        if (!parsed) {
            return Admission(std::unexpected(parsed.error()));
        }
        const config::ScopedConfig state(*parsed);
        return stateAllows(state.get(), failover, upstreamUuid);
    }

    // Whether the process may list the account's directory (a single
    // directory name): the listing keeps only directories that show a .info
    // entry, and one that cannot be read shows none. Error: "open DIR:
    // <system text>" when the machine is out of descriptors or memory.
    Result<Admission> mayListDirectory(std::string_view name) {
        dirPath_.assign(accountFilesDir()).append("/").append(name);
        if (::faccessat(AT_FDCWD, dirPath_.c_str(), R_OK, AT_EACCESS) == 0) {
            return Admission();
        }
        const int err = errno;
        if (isMachineErrno(err)) {
            return std::unexpected(fileOpError("open", dirPath_, err));
        }
        return Admission(std::unexpected(
            Skip{.reason = SkipReason::kUnreadable, .directory = dirPath_, .directoryErrno = err}));
    }

  private:
    // Validation against a parsed state file.
    Admission stateAllows(config::DYXConfig state, bool failover, std::string_view upstreamUuid) {
        if (!upstreamUuid.empty()) {
            // Copied: the set is closed before the reason is shown.
            const std::string_view home = homeUpstreamOf(state);
            if (home != upstreamUuid) {
                otherUpstream_.assign(home);
                return std::unexpected(
                    Skip{.reason = SkipReason::kOtherUpstream, .otherUpstream = otherUpstream_});
            }
        }
        if (failover == inFailoverState(state)) {
            return std::unexpected(Skip{.reason = SkipReason::kDirection, .failover = failover});
        }
        return {};
    }

    StateFileReader reader_;
    std::string dirPath_;
    std::string otherUpstream_;  // of the last kOtherUpstream
};

// The names of a directory's entries, stored back to back in one buffer.
class NameList {
  public:
    void add(std::string_view name) {
        spans_.emplace_back(bytes_.size(), name.size());
        bytes_.append(name);
    }

    void sortBytewise() {
        const char* const bytes = bytes_.data();
        std::sort(spans_.begin(), spans_.end(), [bytes](const Span& a, const Span& b) {
            return std::string_view(bytes + a.first, a.second) <
                   std::string_view(bytes + b.first, b.second);
        });
    }

    std::size_t size() const { return spans_.size(); }

    // Calls fn with each name in turn; stops at the first error fn returns.
    template <typename Fn>
    Result<void> forEach(Fn&& fn) const {
        for (const Span& span : spans_) {
            TRY(fn(view(span)));
        }
        return {};
    }

  private:
    using Span = std::pair<std::size_t, std::size_t>;
    std::string_view view(const Span& span) const {
        return std::string_view(bytes_).substr(span.first, span.second);
    }

    std::string bytes_;
    std::vector<Span> spans_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool isDirectoryEntry(DIR* dir, const dirent& entry) {
    switch (entry.d_type) {
        case DT_DIR:
            return true;
        case DT_LNK:
        case DT_UNKNOWN: {
            struct stat status {};
            return ::fstatat(::dirfd(dir), entry.d_name, &status, 0) == 0 &&
                   S_ISDIR(status.st_mode);
        }
        default:
            return false;
    }
}

// The directories (and links to directories) in dir, "." and ".." left out. A
// directory that cannot be read, or not to its end, gives what could be read.
// Error: "open DIR: <system text>" or "read DIR: <system text>" when the
// machine is out of descriptors or memory.
Result<NameList> listSubdirectories(const std::string& dir) {
    NameList names;
    const std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
    if (!stream) {
        if (Error failed = fileOpError("open", dir, errno); isMachineFailure(failed)) {
            return std::unexpected(std::move(failed));
        }
        return names;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (Error failed = fileOpError("read", dir, errno); isMachineFailure(failed)) {
                return std::unexpected(std::move(failed));
            }
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (isDirectoryEntry(stream.get(), *entry)) {
            names.add(name);
        }
    }
}

// Whether the process may read every directory whatever its permission bits:
// CAP_DAC_READ_SEARCH or CAP_DAC_OVERRIDE in its effective set.
bool readsEveryDirectory() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (::syscall(SYS_capget, &header, data.data()) != 0) {
        return false;
    }
    const auto effective = [&](unsigned cap) {
        return (data[cap / 32].effective & (1U << (cap % 32))) != 0;
    };
    return effective(CAP_DAC_READ_SEARCH) || effective(CAP_DAC_OVERRIDE);
}

bool isUnicodeSpaceAscii(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The UTF-8 encodings of the white space characters above ASCII.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F"};
constexpr std::string_view kIdeographicSpace = "\u3000";

// The length of the white space character text begins with (atEnd: ends with), or 0.
std::size_t spaceLength(std::string_view text, bool atEnd) {
    if (text.empty()) {
        return 0;
    }
    const auto edge = static_cast<unsigned char>(atEnd ? text.back() : text.front());
    if (isUnicodeSpaceAscii(edge)) {
        return 1;
    }
    // The wider ones all begin and end with bytes above ASCII.
    if (edge < 0x80) {
        return 0;
    }
    const auto matches = [&](std::string_view space) {
        return atEnd ? text.ends_with(space) : text.starts_with(space);
    };
    for (const std::string_view space : kWideSpaces) {
        if (matches(space)) {
            return space.size();
        }
    }
    return matches(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

// text without Unicode white space at either end.
std::string_view trimSpace(std::string_view text) {
    while (const std::size_t n = spaceLength(text, false)) {
        text.remove_prefix(n);
    }
    while (const std::size_t n = spaceLength(text, true)) {
        text.remove_suffix(n);
    }
    return text;
}

std::string_view dropCarriageReturn(std::string_view line) {
    return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

// Calls onLine with each line of the file (without its line feed and a
// carriage return before it) until it returns false; a last line without a
// line feed counts. Errors:
// "read PATH: <system text>", "token too long" for a line of more than
// kMaxLineLength bytes.
template <typename OnLine>
Result<void> forEachLine(int fd, std::string_view path, OnLine&& onLine) {
    const std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
    char* const data = buffer.get();
    std::size_t start = 0;
    std::size_t end = 0;
    bool atEof = false;
    for (;;) {
        while (const void* found = std::memchr(data + start, '\n', end - start)) {
            const auto length =
                static_cast<std::size_t>(static_cast<const char*>(found) - (data + start));
            if (length > kMaxLineLength) {
                return std::unexpected(Error("token too long"));
            }
            if (!onLine(dropCarriageReturn(std::string_view(data + start, length)))) {
                return {};
            }
            start += length + 1;
        }
        if (end - start > kMaxLineLength) {
            return std::unexpected(Error("token too long"));
        }
        if (atEof) {
            if (end > start) {
                (void)onLine(dropCarriageReturn(std::string_view(data + start, end - start)));
            }
            return {};
        }
        std::memmove(data, data + start, end - start);
        end -= start;
        start = 0;
        ssize_t got;
        do {
            got = ::read(fd, data + end, kReadBufferSize - end);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return std::unexpected(fileOpError("read", path, errno));
        }
        atEof = got == 0;
        end += static_cast<std::size_t>(got);
    }
}

// Opens the list file read-only. The open does not wait: a FIFO that no
// process writes to would otherwise hold the run, and the lock with it, for
// ever; it reads as an empty file. Once open, the file is read as usual,
// waiting for a writer that is there (a pipe from a shell's process
// substitution). Error: "failed to open file PATH: open PATH: <system text>".
Result<UniqueFd> openListFile(std::string_view path) {
    const std::string pathText(path);
    int fd;
    do {
        fd = ::open(pathText.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    UniqueFd file(fd);
    const int flags = file.valid() ? ::fcntl(file.get(), F_GETFL) : -1;
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const Error openError = fileOpError("open", path, errno);
        return std::unexpected(wrapf(openError, "failed to open file {}: {}", path, openError));
    }
    return file;
}

}  // namespace

std::string getUpstreamValue(std::string_view name, std::string_view upstreamUuid,
                             config::DYXConfig rp) {
    const std::string key = fmt::format("rp.upstreams[{}].{}", upstreamUuid, name);
    return config::GetString(rp, key).value_or("");
}

Result<void> checkUpstreamConfigured(std::string_view upstreamUuid, config::DYXConfig rp) {
    if (getUpstreamValue("address", upstreamUuid, rp).empty()) {
        return std::unexpected(errorf("upstream UUID '{}' not found in rp config", upstreamUuid));
    }
    return {};
}

Result<config::DYXConfig> parseFileRetryable(std::string_view path, const RetryPolicy& policy) {
    const std::size_t attempts = std::max<std::size_t>(policy.delays.size(), 1);
    for (std::size_t attempt = 0;; ++attempt) {
        auto parsed = config::ParseFile(path);
        if (parsed || !parsed.error().is(EBUSY)) {
            return parsed;
        }
        if (attempt < policy.delays.size()) {
            if (policy.onBusy) {
                policy.onBusy(path, static_cast<int>(attempt + 1),
                              static_cast<int>(policy.delays.size()));
            }
            policy.sleep(policy.delays[attempt]);
        }
        if (attempt + 1 == attempts) {
            return parsed;
        }
    }
}

Error skipError(const Skip& skip) {
    switch (skip.reason) {
        case SkipReason::kInvalidName:
            return Error("invalid account name");
        case SkipReason::kNoStateFile:
            return noStateFileError();
        case SkipReason::kBusy:
        case SkipReason::kUnreadable:
            if (skip.stateError != nullptr) {
                return wrapf(*skip.stateError, "failed to parse .info file: {}", *skip.stateError);
            }
            return fileOpError("open", showName(skip.directory), skip.directoryErrno);
        case SkipReason::kOtherUpstream:
            return errorf("account belongs to different upstream: {}", skip.otherUpstream);
        case SkipReason::kDirection:
            return Error(skip.failover ? "account is already in failover state"
                                       : "account is not in failover state");
    }
    std::unreachable();
}

Result<void> validateAccount(std::string_view name, bool failover, std::string_view upstreamUuid,
                             const RetryPolicy& policy) {
    AccountChecker checker(policy);
    TRY_ASSIGN(const Admission admitted, checker.allows(name, failover, upstreamUuid));
    if (!admitted) {
        return std::unexpected(skipError(admitted.error()));
    }
    return {};
}

Result<bool> checkAccount(std::string_view name, bool failover, std::string_view upstreamUuid,
                          const SkipFn& onSkip, const RetryPolicy& policy) {
    AccountChecker checker(policy);
    TRY_ASSIGN(const Admission admitted, checker.allows(name, failover, upstreamUuid));
    if (!admitted && onSkip) {
        onSkip(name, admitted.error());
    }
    return admitted.has_value();
}

Result<std::vector<std::string>> getAccountsFromUpstream(std::string_view upstreamUuid,
                                                         bool failover, const SkipFn& onSkip,
                                                         const RetryPolicy& policy,
                                                         const ScanProgressFn& onProgress) {
    AccountChecker checker(policy);
    TRY_ASSIGN(NameList names, listSubdirectories(checker.accountFilesDir()));
    names.sortBytewise();
    // Decided once: a process that may read every directory pays nothing per
    // account for it.
    const bool checkListable = !readsEveryDirectory();
    std::vector<std::string> accounts;
    std::size_t checked = 0;
    TRY(names.forEach([&](std::string_view name) -> Result<void> {
        if (onProgress) {
            onProgress(checked, names.size());
        }
        ++checked;
        if (checkListable) {
            TRY_ASSIGN(const Admission listable, checker.mayListDirectory(name));
            if (!listable) {
                if (onSkip) {
                    onSkip(name, listable.error());
                }
                return {};
            }
        }
        auto admitted = checker.allows(name, failover, upstreamUuid);
        if (!admitted) {
            return std::unexpected(
                wrapf(admitted.error(), "account '{}': {}", name, admitted.error()));
        }
        if (*admitted) {
            accounts.emplace_back(name);
            return {};
        }
        // A directory without a .info entry is no account at all; only a .info
        // that exists yet does not resolve (a dangling link) is a candidate
        // left out.
        const Skip& skip = admitted->error();
        if (onSkip &&
            !(skip.reason == SkipReason::kNoStateFile && entryMissing(checker.statePath()))) {
            onSkip(name, skip);
        }
        return {};
    }));
    return accounts;
}

Result<std::vector<std::string>> readAccountsFromFile(std::string_view path, bool failover,
                                                      const SkipFn& onSkip,
                                                      const RetryPolicy& policy,
                                                      const ScanProgressFn& onProgress) {
    TRY_ASSIGN(const UniqueFd file, openListFile(path));
    AccountChecker checker(policy);
    std::vector<std::string> accounts;
    std::optional<Error> stopped;
    std::size_t checked = 0;
    auto read = forEachLine(file.get(), path, [&](std::string_view line) {
        const std::string_view name = trimSpace(line);
        if (name.empty() || name.front() == '#') {
            return true;
        }
        if (onProgress) {
            onProgress(checked, 0);
        }
        ++checked;
        auto admitted = checker.allows(name, failover, {});
        if (!admitted) {
            stopped = wrapf(admitted.error(), "account '{}': {}", name, admitted.error());
            return false;
        }
        if (*admitted) {
            accounts.emplace_back(name);
        } else if (onSkip) {
            onSkip(name, admitted->error());
        }
        return true;
    });
    if (stopped) {
        return std::unexpected(std::move(*stopped));
    }
    if (!read) {
        return std::unexpected(
            wrapf(read.error(), "error reading file {}: {}", path, read.error()));
    }
    return accounts;
}

StateRead readAccountState(std::string_view name, const RetryPolicy& policy) {
    StateFileReader reader(policy);
    auto read = reader.read(name);
    if (!read) {
        // Out of descriptors or memory: for one account, a state not read.
        return std::unexpected(
            StateUnreadable{.reason = SkipReason::kUnreadable, .error = std::move(read.error())});
    }
    if (!*read) {
        const Skip& skip = read->error();
        return std::unexpected(StateUnreadable{.reason = skip.reason, .error = skipError(skip)});
    }
    const config::ScopedConfig state(**read);
    return AccountState{.homeUpstream = std::string(homeUpstreamOf(state.get())),
                        .inFailover = inFailoverState(state.get())};
}

Result<std::vector<std::string>> readAccountNamesFromFile(std::string_view path) {
    TRY_ASSIGN(const UniqueFd file, openListFile(path));
    std::vector<std::string> names;
    auto read = forEachLine(file.get(), path, [&](std::string_view line) {
        const std::string_view name = trimSpace(line);
        if (!name.empty() && name.front() != '#') {
            names.emplace_back(name);
        }
        return true;
    });
    if (!read) {
        return std::unexpected(
            wrapf(read.error(), "error reading file {}: {}", path, read.error()));
    }
    return names;
}

bool listFileCanHold(std::string_view name) {
    return !name.empty() && name.size() <= kMaxLineLength && name.front() != '#' &&
           name.find('\n') == std::string_view::npos && trimSpace(name) == name;
}

Result<std::vector<std::string>> listAccountDirectories() {
    const std::string filesDir = joinPath({getUlvoRootDir(), "/var/files"});
    TRY_ASSIGN(NameList names, listSubdirectories(filesDir));
    names.sortBytewise();
    std::vector<std::string> accounts;
    TRY(names.forEach([&](std::string_view name) -> Result<void> {
        if (!entryMissing(joinPath({filesDir, name, kStateFileName}))) {
            accounts.emplace_back(name);
        }
        return {};
    }));
    return accounts;
}

/*
 * Locates the gateway's directories and settings from one root directory, and prepares the lock
 * file of a run. The root comes from root_dir in the ulvo config file and is cached on first use;
 * the settings directory, the rp file and the lock path are all derived from it through joinPath.
 * Failures to find the root or prepare the lock directory end in dief with an exit code, while
 * problems with the rp settings go back to the caller as errors.
 */
#include "gateway/gateway.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "diag/diag.h"
#include "dyx_io/config/config.h"

namespace {

constexpr std::string_view kLockFileName = "-norvane-ulvo-failover.lock";
// Narrowed by the umask: with 022 a new directory gets 0750.
constexpr mode_t kLockDirMode = 0770;

std::string& ulvoConfigPath() {
    static std::string path(kUlvoConfigPath);
    return path;
}

// Empty means not read yet; getUlvoRootDir refuses an empty root_dir, so a cached value can't be
// mistaken for that state.
std::string& rootDirCache() {
    static std::string root;
    return root;
}

// The path cleaned lexically: one "/" between elements, no "." elements, each
// ".." taking away the element before it, no trailing "/"; "." when nothing is
// left.
std::string cleanPath(std::string_view path) {
    std::string cleaned = std::filesystem::path(path).lexically_normal().native();
    // lexically_normal keeps a trailing "/" ("a/b/.." gives "a/") and leaves a
    // path of three or more slashes as it is.
    while (cleaned.size() > 1 && cleaned.back() == '/') {
        cleaned.pop_back();
    }
    return cleaned.empty() ? std::string(".") : cleaned;
}

// Creates dir and every missing directory above it with mode (the umask
// applies); directories that exist are left as they are. Error: "mkdir PATH:
// <system text>", also for an element that exists and is not a directory.
Result<void> makeDirectories(const std::string& dir, mode_t mode) {
    // stat follows links, so a link to a directory counts as existing.
    struct stat status {};
    if (::stat(dir.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return {};
        }
        return std::unexpected(fileOpError("mkdir", dir, ENOTDIR));
    }
    // Finds the parent by dropping trailing slashes, then the last element: "/a/b" leaves end at
    // 3, and the recursion gets "/a". For "/a" or a bare "a", end is 1 or 0 and the recursion
    // stops.
    std::size_t end = dir.size();
    while (end > 0 && dir[end - 1] == '/') {
        --end;
    }
    while (end > 0 && dir[end - 1] != '/') {
        --end;
    }
    if (end > 1) {
        TRY(makeDirectories(dir.substr(0, end - 1), mode));
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
        // Saved first because the lstat below may overwrite errno.
        const int err = errno;
        // Another process may have made it meanwhile.
        if (::lstat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            return {};
        }
        return std::unexpected(fileOpError("mkdir", dir, err));
    }
    return {};
}

}  // namespace

const std::string& getUlvoRootDir() {
    std::string& root = rootDirCache();
    if (!root.empty()) {
        return root;
    }
    const std::string& settingsPath = ulvoConfigPath();
    auto parsed = config::ParseFile(settingsPath);
    if (!parsed) {
        dief(kExitConfig, "failed to parse ulvo config file ({}): {}", settingsPath,
             parsed.error());
    }
    const config::ScopedConfig settings(*parsed);
    auto value = config::GetString(settings.get(), "root_dir");
    if (!value || value->empty()) {
        dief(kExitConfig, "ulvo root_dir not found in ulvo config file ({})", settingsPath);
    }
    // Stored only once the value is known to be non-empty; later calls return it without opening
    // the file.
    root = std::move(*value);
    return root;
}

std::string getUlvoConfDir() {
    return joinPath({getUlvoRootDir(), "/conf.d"});
}

std::string getRpConfig() {
    return joinPath({getUlvoConfDir(), "rp"});
}

// Empty elements add no separator, and when nothing remains the result is empty rather than
// cleanPath's ".". Doubled slashes and ".." are resolved after joining, so "a", "..", "b" gives
// "b".
std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    bool any = false;
    for (const std::string_view element : elements) {
        if (element.empty()) {
            continue;
        }
        if (any) {
            joined.push_back('/');
        }
        joined.append(element);
        any = true;
    }
    return any ? cleanPath(joined) : std::string();
}

Result<void> checkGatewayRoot() {
    const std::string& root = getUlvoRootDir();
    struct stat status {};
    if (::stat(root.c_str(), &status) != 0) {
        const Error statError = fileOpError("stat", root, errno);
        return std::unexpected(wrapf(statError, "ulvo_root '{}': {}", root, statError));
    }
    return {};
}

Result<config::DYXConfig> parseRpConfig() {
    auto rp = config::ParseFile(getRpConfig());
    if (!rp) {
        return std::unexpected(wrapf(rp.error(), "failed to parse rp config: {}", rp.error()));
    }
    return *rp;
}

// The match is exact: "Yes" or "true" counts as off, as does a missing key.
bool isReverseProxy(config::DYXConfig rp) {
    const std::string value = config::GetString(rp, "rp.enable").value_or("");
    return value == "yes" || value == "y" || value == "1";
}

Result<config::DYXConfig> readReverseProxySettings() {
    TRY_ASSIGN(const config::DYXConfig rp, parseRpConfig());
    if (!isReverseProxy(rp)) {
        // The caller receives only the error, so the handle must be closed here; on success
        // closing it falls to the caller.
        config::Close(rp);
        return std::unexpected(Error("must be run on the ULVO reverse proxy"));
    }
    return rp;
}

Lockfile createLockFile() {
    const std::string& root = getUlvoRootDir();
    const std::string lockDir = joinPath({root, "var", "lock"});
    // Must precede makeDirectories, which would otherwise create a missing root along with
    // var/lock.
    if (auto exists = checkGatewayRoot(); !exists) {
        dief(kExitGatewayRoot, "{}", exists.error());
    }
    if (auto made = makeDirectories(lockDir, kLockDirMode); !made) {
        dief(kExitGatewayRoot, "failed to create lock directory '{}': {}", lockDir, made.error());
    }
    return Lockfile(getLockFilePath());
}

std::string getLockFilePath() {
    return joinPath({getUlvoRootDir(), "var", "lock", kLockFileName});
}

void setUlvoConfigPathForTesting(std::string path) {
    ulvoConfigPath() = std::move(path);
}

// Needed after setUlvoConfigPathForTesting once a root is cached, since the new path is read only
// when the cache is empty.
void resetUlvoRootDirForTesting() {
    rootDirCache().clear();
}

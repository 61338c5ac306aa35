#include "gateway/run-history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kHistoryDirName = "norvane-ulvo-failover";
constexpr std::string_view kHistoryFileName = "history.jsonl";
constexpr mode_t kLogDirMode = 0755;
constexpr mode_t kHistoryDirMode = 0750;
constexpr mode_t kHistoryFileMode = 0600;

// The descriptor of the directory name in parent, made with mode when missing;
// a symbolic link there is refused. Errors: "mkdir PATH: <system text>",
// "open PATH: <system text>", "open PATH: a symbolic link".
Result<UniqueFd> openOrMakeDirectory(int parent, const std::string& name, const std::string& path,
                                     mode_t mode) {
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(fileOpError("mkdir", path, errno));
    }
    const int fd =
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // With O_DIRECTORY, a link is refused as ENOTDIR.
        struct stat status {};
        if (err == ELOOP ||
            (err == ENOTDIR && ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(status.st_mode))) {
            return std::unexpected(errorf("open {}: a symbolic link", path));
        }
        return std::unexpected(fileOpError("open", path, err));
    }
    return UniqueFd(fd);
}

// The history file in dir, opened to append and created when missing. The open
// does not wait on a FIFO and follows no link; anything but a regular file
// with one name is refused. Errors: "open PATH: <system text>", "open PATH: a
// symbolic link", "open PATH: not a regular file", "open PATH: more than one
// name", "stat PATH: <system text>".
Result<UniqueFd> openHistoryFile(int dir, const std::string& path) {
    int fd;
    do {
        fd =
            ::openat(dir, std::string(kHistoryFileName).c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     kHistoryFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP) {
            return std::unexpected(errorf("open {}: a symbolic link", path));
        }
        // ENXIO: a FIFO without a reader, a socket.
        if (errno == ENXIO) {
            return std::unexpected(errorf("open {}: not a regular file", path));
        }
        return std::unexpected(fileOpError("open", path, errno));
    }
    UniqueFd file(fd);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return std::unexpected(fileOpError("stat", path, errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(errorf("open {}: not a regular file", path));
    }
    // A second name could be a file elsewhere that the run must not append to.
    if (status.st_nlink != 1) {
        return std::unexpected(errorf("open {}: more than one name", path));
    }
    return file;
}

// R/var/log/norvane-ulvo-failover/history.jsonl, opened as openHistoryFile
// says, every directory below root made when missing and none a link. Errors:
// those of the directories and the file, and "open ROOT: <system text>".
Result<UniqueFd> openHistory(const std::string& root) {
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (rootFd < 0) {
        return std::unexpected(fileOpError("open", root, errno));
    }
    UniqueFd dir(rootFd);
    const std::string var = joinPath({root, "var"});
    const std::string log = joinPath({var, "log"});
    TRY_ASSIGN(dir, openOrMakeDirectory(dir.get(), "var", var, kLogDirMode));
    TRY_ASSIGN(dir, openOrMakeDirectory(dir.get(), "log", log, kLogDirMode));
    TRY_ASSIGN(dir, openOrMakeDirectory(dir.get(), std::string(kHistoryDirName),
                                        joinPath({log, kHistoryDirName}), kHistoryDirMode));
    return openHistoryFile(dir.get(), joinPath({log, kHistoryDirName, kHistoryFileName}));
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return name;
}

// The line of a record; text that is not valid UTF-8 gets U+FFFD in its place.
std::string lineOf(const Json& record) {
    return record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string getHistoryDirPath() {
    return joinPath({getUlvoRootDir(), "var", "log", kHistoryDirName});
}

std::string getHistoryFilePath() {
    return joinPath({getHistoryDirPath(), kHistoryFileName});
}

std::string runId(std::chrono::system_clock::time_point start, pid_t pid) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(start);
    return fmt::format("{:%Y%m%dT%H%M%S}.{:03}Z-{}", std::chrono::floor<std::chrono::seconds>(ms),
                       (ms.time_since_epoch() % std::chrono::seconds(1)).count(), pid);
}

std::string historyTime(std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(when);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", std::chrono::floor<std::chrono::seconds>(ms),
                       (ms.time_since_epoch() % std::chrono::seconds(1)).count());
}

RunHistory::RunHistory(UniqueFd file, std::string path, FailureFn onFailure, Clock now)
    : file_(std::move(file)),
      path_(std::move(path)),
      onFailure_(std::move(onFailure)),
      now_(std::move(now)) {}

RunHistory RunHistory::open(const std::string& root, FailureFn onFailure, Clock now) {
    Result<UniqueFd> file = openHistory(root);
    if (!file) {
        if (onFailure) {
            onFailure(file.error());
        }
        return RunHistory(UniqueFd(), "", {}, std::move(now));
    }
    return RunHistory(std::move(*file),
                      joinPath({root, "var", "log", kHistoryDirName, kHistoryFileName}),
                      std::move(onFailure), std::move(now));
}

namespace {

Json recordHead(const std::string& id, std::string_view time, std::string_view event) {
    return {{"v", 1}, {"run", id}, {"time", time}, {"event", event}};
}

}  // namespace

void RunHistory::start(const RunStart& run) {
    if (!active()) {
        return;
    }
    const auto now = now_();
    const pid_t pid = ::getpid();
    id_ = runId(now, pid);
    Json record = recordHead(id_, historyTime(now), "start");
    record["direction"] = run.failover ? "failover" : "failback";
    record["route"] = run.route;
    record["selection"] = run.selection;
    record["batch_size"] = run.batchSize;
    record["storage_manager"] = run.storageManager;
    record["user"] = run.user;
    record["uid"] = ::getuid();
    record["pid"] = pid;
    record["host"] = hostName();
    record["version"] = run.version;
    write(lineOf(record));
}

void RunHistory::selected(std::size_t accounts, std::size_t batches,
                          const std::map<std::string, std::size_t>& leftOut) {
    if (!active()) {
        return;
    }
    Json record = recordHead(id_, historyTime(now_()), "selected");
    record["accounts"] = accounts;
    record["batches"] = batches;
    record["left_out"] = Json::object();
    for (const auto& [reason, count] : leftOut) {
        record["left_out"][reason] = count;
    }
    write(lineOf(record));
}

void RunHistory::sending(std::int64_t batch, std::int64_t batches,
                         std::span<const std::string> accounts) {
    if (!active()) {
        return;
    }
    Json record = recordHead(id_, historyTime(now_()), "sending");
    record["batch"] = batch;
    record["of"] = batches;
    Json names = Json::array();
    for (const std::string& name : accounts) {
        names.push_back(name);
    }
    record["accounts"] = std::move(names);
    write(lineOf(record), true);
}

void RunHistory::result(std::int64_t batch, std::string_view outcome, std::int64_t code,
                        std::string_view message) {
    if (!active()) {
        return;
    }
    Json record = recordHead(id_, historyTime(now_()), "result");
    record["batch"] = batch;
    record["outcome"] = outcome;
    record["code"] = code < 0 ? Json(nullptr) : Json(code);
    record["message"] = message.empty() ? Json(nullptr) : Json(message);
    write(lineOf(record));
}

void RunHistory::end(int status, std::string_view message) {
    if (!active()) {
        return;
    }
    Json record = recordHead(id_, historyTime(now_()), "end");
    record["status"] = status;
    record["message"] = message;
    write(lineOf(record));
}

void RunHistory::write(const std::string& line, bool durable) {
    ssize_t written;
    do {
        written = ::write(file_.get(), line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        giveUp(fileOpError("write", path_, errno));
        return;
    }
    // The rest written on its own could come after another writer's line.
    if (static_cast<std::size_t>(written) != line.size()) {
        giveUp(errorf("write {}: {} of {} bytes written", path_, written, line.size()));
        return;
    }
    if (durable && ::fdatasync(file_.get()) != 0) {
        giveUp(fileOpError("fdatasync", path_, errno));
    }
}

void RunHistory::giveUp(const Error& why) {
    (void)file_.close();
    if (onFailure_) {
        onFailure_(why);
    }
}

#include "sim/account-states.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/unique-fd.h"

namespace sim {

namespace {

bool isSingleDirectoryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// Whether the settings line assigns the key failover.
bool assignsFailover(std::string_view line) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || !line.substr(start).starts_with("failover")) {
        return false;
    }
    const std::size_t next = line.find_first_not_of(" \t", start + 8);
    return next != std::string_view::npos && line[next] == '=';
}

std::string withFailover(const std::string& content, bool failover) {
    const std::string assignment = fmt::format("failover = {}", failover ? 1 : 0);
    std::istringstream in(content);
    std::string out;
    std::string line;
    bool replaced = false;
    while (std::getline(in, line)) {
        if (assignsFailover(line)) {
            line = assignment;
            replaced = true;
        }
        out += line + "\n";
    }
    if (!replaced) {
        out += assignment + "\n";
    }
    return out;
}

Result<void> writeReplacing(const std::filesystem::path& path, const std::string& content) {
    const std::string temporary = path.string() + ".sim-tmp";
    {
        const UniqueFd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid()) {
            return std::unexpected(fileOpError("open", temporary, errno));
        }
        if (::write(fd.get(), content.data(), content.size()) !=
            static_cast<ssize_t>(content.size())) {
            return std::unexpected(fileOpError("write", temporary, errno));
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return std::unexpected(fileOpError("rename", temporary, errno));
    }
    return {};
}

}  // namespace

Result<void> setAccountFailoverState(const std::filesystem::path& root, const std::string& account,
                                     bool failover) {
    if (!isSingleDirectoryName(account)) {
        return {};
    }
    const std::filesystem::path path = root / "var" / "files" / account / ".info";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(fileOpError("open", path.string(), errno));
    }
    std::ostringstream content;
    content << in.rdbuf();
    return writeReplacing(path, withFailover(content.str(), failover));
}

AccountStateWriter::AccountStateWriter(std::filesystem::path root, std::chrono::milliseconds delay)
    : root_(std::move(root)), delay_(delay), thread_([this] { run(); }) {}

AccountStateWriter::~AccountStateWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void AccountStateWriter::accepted(bool failover, const std::vector<std::string>& accounts) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back({std::chrono::steady_clock::now() + delay_, failover, accounts});
    }
    wake_.notify_all();
}

void AccountStateWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (pending_.empty()) {
            if (stopping_) {
                return;
            }
            wake_.wait(lock);
            continue;
        }
        // Batches come in order and share one delay, so the first is due first.
        if (!stopping_ && wake_.wait_until(lock, pending_.front().due) != std::cv_status::timeout) {
            continue;
        }
        Pending batch = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        for (const std::string& account : batch.accounts) {
            if (auto set = setAccountFailoverState(root_, account, batch.failover); !set) {
                fmt::print(stderr, "mock-storage-manager: {}\n", set.error());
            }
        }
        lock.lock();
    }
}

}  // namespace sim

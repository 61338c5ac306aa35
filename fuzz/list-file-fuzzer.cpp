// Fuzzes the account list reader on real files: the input, repeated 1 to 128
// times (its first byte says how often) so that lines cross the reader's buffer,
// is the list file; the gateway holds the valid accounts "a", "b" and "ok-x".
// The result must equal that of a plain reference reader: lines split at line
// feeds, a carriage return before one dropped, Unicode white space trimmed,
// empty and '#' lines skipped, lines of more than 65,535 bytes an error.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz-check.h"
#include "gateway/accounts.h"
#include "gateway/gateway.h"

namespace fs = std::filesystem;

namespace {

const std::set<std::string, std::less<>> kValidAccounts = {"a", "b", "ok-x"};
fs::path g_listFile;

void writeFile(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The code point that a UTF-8 sequence of exactly these bytes encodes, or -1.
long decodeWhole(std::string_view bytes) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() == 1 && b(0) < 0x80) {
        return b(0);
    }
    if (bytes.size() == 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80) {
        const long r = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        return r >= 0x80 ? r : -1;
    }
    if (bytes.size() == 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 &&
        (b(2) & 0xC0) == 0x80) {
        const long r = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return r >= 0x800 ? r : -1;
    }
    return -1;
}

bool isUnicodeSpace(long r) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
           (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
           r == 0x205F || r == 0x3000;
}

std::string_view referenceTrim(std::string_view text) {
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
            if (isUnicodeSpace(decodeWhole(text.substr(0, n)))) {
                text.remove_prefix(n);
                trimmed = true;
                break;
            }
        }
    }
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
            if (isUnicodeSpace(decodeWhole(text.substr(text.size() - n)))) {
                text.remove_suffix(n);
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

// The accounts of content, or nothing when a line is too long.
std::optional<std::vector<std::string>> referenceRead(std::string_view content) {
    std::vector<std::string> accounts;
    while (!content.empty()) {
        const std::size_t lf = content.find('\n');
        std::string_view line = content.substr(0, lf);
        content = lf == std::string_view::npos ? std::string_view() : content.substr(lf + 1);
        if (line.size() > 65535) {
            return std::nullopt;
        }
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        const std::string_view name = referenceTrim(line);
        if (!name.empty() && name.front() != '#' && kValidAccounts.contains(name)) {
            accounts.emplace_back(name);
        }
    }
    return accounts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path dir = fs::temp_directory_path() / ("ulvo-fuzz-list-" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path root = dir / "gateway";
    for (const auto& name : kValidAccounts) {
        writeFile(root / "var" / "files" / name / ".info", "failover = 0\n");
    }
    writeFile(root / "var" / "files" / "busy-not" / ".info", "failover = 1\n");
    writeFile(dir / "ulvo.config", "root_dir = " + root.string() + "\n");
    setUlvoConfigPathForTesting((dir / "ulvo.config").string());
    g_listFile = dir / "accounts.txt";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t repeat = 1 + data[0] % 128;
    const std::string_view unit(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string content;
    content.reserve(unit.size() * repeat);
    for (std::size_t i = 0; i < repeat; ++i) {
        content += unit;
    }
    writeFile(g_listFile, content);

    RetryPolicy noWaiting;
    noWaiting.sleep = [](std::chrono::milliseconds) {};
    const auto got = readAccountsFromFile(g_listFile.string(), true, {}, noWaiting);
    const auto expected = referenceRead(content);
    if (!expected) {
        check(!got, "a line that is too long was read");
        check(got.error().message() ==
                  "error reading file " + g_listFile.string() + ": token too long",
              "unexpected error for a long line");
        return 0;
    }
    check(got.has_value(), "a readable list failed");
    check(*got == *expected, "accounts differ from the reference reader");
    return 0;
}

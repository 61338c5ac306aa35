// Fuzzes the settings-file parser and the lookup's expansion of the stand-in
// settings library, checking:
// - a rejected text leaves the set exactly as it was;
// - every key's lookup either succeeds with a text or fails for nesting or size;
// - writing the parsed values back, quoted, parses to the same values.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz-check.h"
#include "settings-set.h"

namespace {

std::string quoted(std::string_view value) {
    std::string text = "\"";
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            text.push_back('\\');
        }
        text.push_back(c);
    }
    return text + "\"";
}

void checkLookups(dyx_config& cfg) {
    for (const auto& [key, raw] : cfg.values()) {
        const char* value = nullptr;
        const std::int32_t status = cfg.lookup(key, &value);
        if (status == 0) {
            check(value != nullptr, "lookup succeeded without a value");
            check(std::strlen(value) <= dyx::kMaxExpandedBytes, "expansion beyond the limit");
            if (raw.find("${") == std::string::npos) {
                check(
                    std::string_view(value) == std::string_view(raw).substr(0, std::strlen(value)),
                    "a value without references changed");
            }
        } else {
            check(status == -ELOOP || status == -E2BIG, "unexpected lookup status");
        }
    }
}

void checkRoundTrip(const dyx_config& cfg) {
    std::string written;
    for (const auto& [key, raw] : cfg.values()) {
        written += key + " = " + quoted(raw) + "\n";
    }
    dyx_config reparsed;
    check(reparsed.mergeText(written) == 0, "written values do not parse");
    check(reparsed.values() == cfg.values(), "written values parse differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    dyx_config cfg;
    check(cfg.mergeText("fuzz.kept = ${fuzz.kept.ref}\nfuzz.kept.ref = 1\n") == 0, "seed");
    const dyx::StringMap before = cfg.values();
    const std::int32_t status = cfg.mergeText(text);
    if (status != 0) {
        check(status == -EINVAL, "unexpected merge status");
        check(cfg.values() == before, "a rejected text changed the set");
        return 0;
    }
    checkLookups(cfg);
    checkRoundTrip(cfg);
    return 0;
}

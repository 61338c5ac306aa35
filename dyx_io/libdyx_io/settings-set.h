// The settings set behind the C interface of dyx_io.h: parsing of settings
// text, merging into the set, and lookups with ${name} expansion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dyx {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// Keys to texts, searchable by std::string_view without a copy.
using StringMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// A lookup fails once references are nested deeper than this.
inline constexpr int kMaxReferenceDepth = 16;
// A lookup fails once its expanded text grows beyond this many bytes, or once it
// has followed this many references, so that a file cannot make one lookup take
// exponential time or memory.
inline constexpr std::size_t kMaxExpandedBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxReferenceVisits = std::size_t{1} << 16;

// One key with its value as written (quotes decoded). Both point into a text
// the set keeps until it is destroyed; the value is followed by a NUL.
struct Setting {
    std::string_view key;
    std::string_view value;
    // The expanded value handed out since the last merge, or null.
    const char* expanded = nullptr;
};

}  // namespace dyx

struct dyx_config {
  public:
    // Merges the settings file at path: reads it under a shared fcntl lock and
    // merges its text. Errors: -EBUSY when another process holds a write lock,
    // -EINVAL for a file that is not a regular file, the negated errno of a
    // failed open or read, or mergeText's -EINVAL.
    std::int32_t mergeFile(const char* path);

    // Merges settings text: lines of "key = value", comments and empty lines.
    // All or nothing. Error: -EINVAL for a line that is none of these, leaving
    // the set as it was.
    std::int32_t mergeText(std::string_view text);

    // Sets *value to the expanded value of key; the text stays valid until the
    // set is destroyed. Errors: -ENOENT for a missing key, -ELOOP for references
    // nested too deep, -E2BIG for an expansion beyond the limits above.
    std::int32_t lookup(std::string_view key, const char** value);

    // The setting of key, or null when the key is missing; valid until the
    // next merge.
    const dyx::Setting* find(std::string_view key) const;

    // The values as written in the files, before expansion.
    dyx::StringMap values() const;

  private:
    dyx::Setting* findAmong(std::size_t count, std::string_view key);

    // Settings files are mostly a handful of lines: up to this many keys are
    // searched one by one, beyond it through index_.
    static constexpr std::size_t kLinearSearchLimit = 16;

    std::vector<dyx::Setting> settings_;
    std::unordered_map<std::string_view, std::size_t, dyx::StringHash, std::equal_to<>> index_;
    // The merged texts that keys and values point into.
    std::vector<std::unique_ptr<char[]>> texts_;
    // Expanded values handed out, kept until the set is destroyed; list nodes
    // never move.
    std::forward_list<std::string> expansions_;
};

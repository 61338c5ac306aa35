// The settings set behind the C interface of dyx_io.h: parsing of settings
// text, merging into the set, and lookups with ${name} expansion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

}  // namespace dyx

struct dyx_config {
  public:
    // Merges the settings file at path: reads it under a shared fcntl lock and
    // merges its text. Errors: -EBUSY when another process holds a write lock,
    // the negated errno of a failed open or read, or mergeText's -EINVAL.
    std::int32_t mergeFile(const char* path);

    // Merges settings text: lines of "key = value", comments and empty lines.
    // All or nothing. Error: -EINVAL for a line that is none of these, leaving
    // the set as it was.
    std::int32_t mergeText(std::string_view text);

    // Sets *value to the expanded value of key; the text stays valid until the
    // set is destroyed. Errors: -ENOENT for a missing key, -ELOOP for references
    // nested too deep, -E2BIG for an expansion beyond the limits above.
    std::int32_t lookup(std::string_view key, const char** value);

    // The values as written in the files, before expansion.
    const dyx::StringMap& values() const { return values_; }

  private:
    void retireExpanded();

    dyx::StringMap values_;
    // Expanded values handed out since the last merge.
    dyx::StringMap expanded_;
    // Expanded values handed out before earlier merges, kept so that their
    // texts stay valid; moving a map keeps its nodes in place.
    std::vector<dyx::StringMap> retired_;
};

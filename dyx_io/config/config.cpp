/*
 * Bridges the C settings library to Result values and string views. Paths and keys become
 * NUL-terminated before each library call, and nonzero statuses become errors. A set is created
 * and filled first, then queried, and closed last, since the views handed out point into its
 * memory.
 */
#include "dyx_io/config/config.h"

#include <dyx_io.h>

#include <array>
#include <cstring>
#include <string>

namespace config {
namespace {

// text as NUL-terminated text for the library, copied into an inline buffer
// when it fits so that the calls made for every state file allocate nothing.
// Text with a NUL inside ends there for the library.
template <std::size_t InlineSize>
class CText {
  public:
    explicit CText(std::string_view text) {
        // Strictly less, to leave room for the NUL: with 256 bytes inline, a key of 255 fits and
        // one of 256 goes to the heap.
        if (text.size() < InlineSize) {
            std::memcpy(inline_.data(), text.data(), text.size());
            inline_[text.size()] = '\0';
            text_ = inline_.data();
        } else {
            heap_.assign(text);
            text_ = heap_.c_str();
        }
    }
    // A copied text_ would still point into the source object's buffer.
    CText(const CText&) = delete;
    CText& operator=(const CText&) = delete;

    const char* get() const { return text_; }

  private:
    std::array<char, InlineSize> inline_;
    std::string heap_;
    const char* text_;
};

using PathText = CText<4096>;
using KeyText = CText<256>;

}  // namespace

const Error ErrSettingNotFound = Error::sentinel("setting not found");

Result<DYXConfig> ParseFile(std::string_view path) {
    const DYXConfig cfg{dyx_create_config()};
    // If creation returned null, the merge fails with EINVAL and Close ignores the null.
    if (auto merged = MergeFile(cfg, path); !merged) {
        Close(cfg);
        return std::unexpected(std::move(merged).error());
    }
    return cfg;
}

Result<void> MergeFile(DYXConfig cfg, std::string_view path) {
    const PathText pathText(path);
    const std::int32_t status = dyx_merge_config(cfg.set, pathText.get());
    if (status == 0) {
        return {};
    }
    // The library returns negated errno values, so -EBUSY becomes EBUSY here.
    const int errnum = -status;
    const Error cause = Error::fromErrno(errnum, errnoText(errnum));
    return std::unexpected(wrapf(cause, "invalid config file: {}", cause));
}

Result<std::string_view> GetStringView(DYXConfig cfg, std::string_view key) {
    const KeyText keyText(key);
    const char* value = nullptr;
    // Any failure counts as not found, including references nested too deep (-ELOOP).
    if (dyx_config_getstr_expand(cfg.set, keyText.get(), &value) != 0) {
        return std::unexpected(wrapf(ErrSettingNotFound, " key '{}' is not found in config: {}",
                                     keyText.get(), ErrSettingNotFound));
    }
    return value == nullptr ? std::string_view() : std::string_view(value);
}

Result<std::string> GetString(DYXConfig cfg, std::string_view key) {
    auto value = GetStringView(cfg, key);
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    // The copy stays usable after the set is closed.
    return std::string(*value);
}

void Close(DYXConfig cfg) {
    dyx_free_config(cfg.set);
}

}  // namespace config

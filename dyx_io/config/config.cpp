#include "dyx_io/config/config.h"

#include <dyx_io.h>

#include <string>

namespace config {

const Error ErrSettingNotFound = Error::sentinel("setting not found");

Result<DYXConfig> ParseFile(std::string_view path) {
    const DYXConfig cfg{dyx_create_config()};
    if (auto merged = MergeFile(cfg, path); !merged) {
        Close(cfg);
        return std::unexpected(std::move(merged).error());
    }
    return cfg;
}

Result<void> MergeFile(DYXConfig cfg, std::string_view path) {
    // The library takes NUL-terminated text: a path with a NUL inside ends there.
    const std::string pathText(path);
    const std::int32_t status = dyx_merge_config(cfg.set, pathText.c_str());
    if (status == 0) {
        return {};
    }
    const int errnum = -status;
    const Error cause = Error::fromErrno(errnum, errnoText(errnum));
    return std::unexpected(wrapf(cause, "invalid config file: {}", cause));
}

Result<std::string> GetString(DYXConfig cfg, std::string_view key) {
    const std::string keyText(key);
    const char* value = nullptr;
    if (dyx_config_getstr_expand(cfg.set, keyText.c_str(), &value) != 0) {
        return std::unexpected(wrapf(ErrSettingNotFound, " key '{}' is not found in config: {}",
                                     keyText.c_str(), ErrSettingNotFound));
    }
    return value == nullptr ? std::string() : std::string(value);
}

void Close(DYXConfig cfg) {
    dyx_free_config(cfg.set);
}

}  // namespace config

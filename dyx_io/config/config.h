// Package config: reads the gateway's settings files through the settings
// library libdyx_io.so.11 (C interface in dyx_io.h).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

struct dyx_config;

namespace config {

// Handle on one settings set. Copies refer to the same set; a null handle
// stands for no set. Released exactly once with Close.
struct DYXConfig {
    dyx_config* set = nullptr;
};

// What every failed lookup wraps: "setting not found".
extern const Error ErrSettingNotFound;

// Creates a set and merges the file at path into it. Error: MergeFile's
// "invalid config file: <system text>" (wrapping the errno); the set is released.
Result<DYXConfig> ParseFile(std::string_view path);

// Merges the file at path into cfg. Error: "invalid config file: <system text>"
// wrapping the library's negated status as an errno (EBUSY for a busy file).
Result<void> MergeFile(DYXConfig cfg, std::string_view path);

// The expanded value of key. Error: " key '<key>' is not found in config:
// setting not found", wrapping ErrSettingNotFound.
Result<std::string> GetString(DYXConfig cfg, std::string_view key);

// The same as GetString, without the copy: the text belongs to the set and
// stays valid until the set is closed, across later lookups and merges. For
// lookups made for every one of many files.
Result<std::string_view> GetStringView(DYXConfig cfg, std::string_view key);

// Releases the set.
void Close(DYXConfig cfg);

// Owns one set and closes it when it goes out of scope.
class ScopedConfig {
  public:
    explicit ScopedConfig(DYXConfig cfg) : cfg_(cfg) {}
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;
    ~ScopedConfig() {
        if (cfg_.set != nullptr) {
            Close(cfg_);
        }
    }
    DYXConfig get() const { return cfg_; }

  private:
    DYXConfig cfg_;
};

}  // namespace config

#include "settings-set.h"

#include <cerrno>
#include <cstring>

#include "locked-file.h"

namespace dyx {
namespace {

constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Decodes a value in place, as the set keeps it: a value in double quotes loses
// them, and inside them \\ stands for a backslash and \" for a quote. Any other
// value is kept exactly as written. The decoded text is never longer.
std::string_view decodeValueInPlace(char* written, std::size_t size) {
    if (size < 2 || written[0] != '"' || written[size - 1] != '"') {
        return {written, size};
    }
    const char* quoted = written + 1;
    const std::size_t quotedSize = size - 2;
    std::size_t out = 0;
    for (std::size_t i = 0; i < quotedSize; ++i) {
        const bool escape = quoted[i] == '\\' && i + 1 < quotedSize &&
                            (quoted[i + 1] == '\\' || quoted[i + 1] == '"');
        if (escape) {
            ++i;
        }
        written[out++] = quoted[i];
    }
    return {written, out};
}

// Calls onAssignment(key, writtenValue) for each "key = value" line of text,
// skipping empty, blank and comment lines. Returns false at the first line that
// is none of these.
template <typename OnAssignment>
bool scanAssignments(std::string_view text, OnAssignment&& onAssignment) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
        }
        const std::string_view content = trimBlanks(line);
        if (content.empty() || content.front() == '#') {
            continue;
        }
        const std::size_t equals = content.find('=');
        if (equals == std::string_view::npos) {
            return false;
        }
        const std::string_view key = trimBlanks(content.substr(0, equals));
        if (key.empty()) {
            return false;
        }
        onAssignment(key, trimBlanks(content.substr(equals + 1)));
    }
    return true;
}

// Expands the ${name} references of one lookup into a single output text.
class Expander {
  public:
    explicit Expander(const dyx_config& set) : set_(set) {}

    // Appends raw, found at nesting level depth, to out with its references
    // replaced. A missing key expands to nothing; "${" without a closing "}"
    // and a "$" without "{" are literal.
    std::int32_t expand(std::string_view raw, int depth, std::string& out) {
        std::size_t done = 0;
        for (;;) {
            const std::size_t open = raw.find("${", done);
            const std::size_t close =
                open == std::string_view::npos ? open : raw.find('}', open + 2);
            if (close == std::string_view::npos) {
                break;
            }
            out.append(raw.substr(done, open - done));
            done = close + 1;
            if (const std::int32_t status =
                    expandReference(raw.substr(open + 2, close - open - 2), depth + 1, out);
                status != 0) {
                return status;
            }
        }
        out.append(raw.substr(done));
        return out.size() > kMaxExpandedBytes ? -E2BIG : 0;
    }

  private:
    std::int32_t expandReference(std::string_view name, int depth, std::string& out) {
        if (depth > kMaxReferenceDepth) {
            return -ELOOP;
        }
        if (++visits_ > kMaxReferenceVisits || out.size() > kMaxExpandedBytes) {
            return -E2BIG;
        }
        const Setting* setting = set_.find(name);
        return setting == nullptr ? 0 : expand(setting->value, depth, out);
    }

    const dyx_config& set_;
    std::size_t visits_ = 0;
};

}  // namespace
}  // namespace dyx

std::int32_t dyx_config::mergeFile(const char* path) {
    dyx::FileText text;
    if (const std::int32_t status = dyx::readLockedFile(path, text); status != 0) {
        return status;
    }
    return mergeText(text.view());
}

std::int32_t dyx_config::mergeText(std::string_view text) {
    // The set keeps its own copy of the text; keys and values point into it,
    // and a NUL is written after each value (one byte more for the last). Each
    // value is decoded and terminated only after its line has been split off,
    // so the writes never touch text that is still to be scanned.
    auto copy = std::make_unique_for_overwrite<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.data(), text.size());
    char* const base = copy.get();
    const std::size_t oldSize = settings_.size();
    if (settings_.capacity() == 0) {
        settings_.reserve(kLinearSearchLimit / 2);
    }
    const bool valid = dyx::scanAssignments(
        std::string_view(base, text.size()), [&](std::string_view key, std::string_view written) {
            char* const value = base + (written.data() - base);
            const std::string_view decoded = dyx::decodeValueInPlace(value, written.size());
            value[decoded.size()] = '\0';
            settings_.push_back({key, decoded, nullptr});
        });
    if (!valid) {
        settings_.resize(oldSize);
        return -EINVAL;
    }
    if (settings_.size() == oldSize) {
        return 0;
    }
    texts_.push_back(std::move(copy));
    for (std::size_t i = 0; i < oldSize; ++i) {
        settings_[i].expanded = nullptr;
    }
    // Folds the new assignments in, in file order: a later assignment to a key
    // replaces an earlier one.
    std::size_t kept = oldSize;
    for (std::size_t i = oldSize; i < settings_.size(); ++i) {
        const dyx::Setting assignment = settings_[i];
        if (dyx::Setting* earlier = findAmong(kept, assignment.key); earlier != nullptr) {
            earlier->value = assignment.value;
            continue;
        }
        settings_[kept++] = assignment;
        if (!index_.empty()) {
            index_.emplace(assignment.key, kept - 1);
        } else if (kept > kLinearSearchLimit) {
            for (std::size_t j = 0; j < kept; ++j) {
                index_.emplace(settings_[j].key, j);
            }
        }
    }
    settings_.resize(kept);
    return 0;
}

// The setting of key among the first count settings: searched one by one until
// the index has been built, which then holds exactly those.
dyx::Setting* dyx_config::findAmong(std::size_t count, std::string_view key) {
    if (index_.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            if (settings_[i].key == key) {
                return &settings_[i];
            }
        }
        return nullptr;
    }
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &settings_[it->second];
}

const dyx::Setting* dyx_config::find(std::string_view key) const {
    return const_cast<dyx_config*>(this)->findAmong(settings_.size(), key);
}

std::int32_t dyx_config::lookup(std::string_view key, const char** value) {
    dyx::Setting* const found = findAmong(settings_.size(), key);
    if (found == nullptr) {
        return -ENOENT;
    }
    dyx::Setting& setting = *found;
    if (setting.expanded == nullptr) {
        if (setting.value.find("${") == std::string_view::npos) {
            // Nothing to expand: the value itself, NUL-terminated where it is kept.
            if (setting.value.size() > dyx::kMaxExpandedBytes) {
                return -E2BIG;
            }
            setting.expanded = setting.value.data();
        } else {
            std::string text;
            if (const std::int32_t status = dyx::Expander(*this).expand(setting.value, 0, text);
                status != 0) {
                return status;
            }
            setting.expanded = expansions_.emplace_front(std::move(text)).c_str();
        }
    }
    *value = setting.expanded;
    return 0;
}

dyx::StringMap dyx_config::values() const {
    dyx::StringMap map;
    for (const dyx::Setting& setting : settings_) {
        map.emplace(std::string(setting.key), std::string(setting.value));
    }
    return map;
}

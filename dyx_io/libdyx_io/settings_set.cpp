#include "settings_set.h"

#include <cerrno>
#include <utility>

#include "locked_file.h"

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

// The value as the set keeps it: a value in double quotes loses them, and
// inside them \\ stands for a backslash and \" for a quote. Any other value is
// kept exactly as written.
std::string decodeValue(std::string_view written) {
    if (written.size() < 2 || written.front() != '"' || written.back() != '"') {
        return std::string(written);
    }
    const std::string_view quoted = written.substr(1, written.size() - 2);
    std::string value;
    value.reserve(quoted.size());
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const bool escape = quoted[i] == '\\' && i + 1 < quoted.size() &&
                            (quoted[i + 1] == '\\' || quoted[i + 1] == '"');
        if (escape) {
            ++i;
        }
        value.push_back(quoted[i]);
    }
    return value;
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
    explicit Expander(const StringMap& values) : values_(values) {}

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
        const auto it = values_.find(name);
        return it == values_.end() ? 0 : expand(it->second, depth, out);
    }

    const StringMap& values_;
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
    // The first pass only validates, so that a bad line changes nothing.
    if (!dyx::scanAssignments(text, [](std::string_view, std::string_view) {})) {
        return -EINVAL;
    }
    retireExpanded();
    dyx::scanAssignments(text, [this](std::string_view key, std::string_view written) {
        std::string value = dyx::decodeValue(written);
        if (const auto it = values_.find(key); it != values_.end()) {
            it->second = std::move(value);
        } else {
            values_.emplace(std::string(key), std::move(value));
        }
    });
    return 0;
}

std::int32_t dyx_config::lookup(std::string_view key, const char** value) {
    if (const auto cached = expanded_.find(key); cached != expanded_.end()) {
        *value = cached->second.c_str();
        return 0;
    }
    const auto it = values_.find(key);
    if (it == values_.end()) {
        return -ENOENT;
    }
    std::string text;
    if (const std::int32_t status = dyx::Expander(values_).expand(it->second, 0, text);
        status != 0) {
        return status;
    }
    const auto stored = expanded_.emplace(std::string(key), std::move(text)).first;
    *value = stored->second.c_str();
    return 0;
}

void dyx_config::retireExpanded() {
    if (!expanded_.empty()) {
        retired_.push_back(std::move(expanded_));
        expanded_.clear();
    }
}

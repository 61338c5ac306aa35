// Fuzzes the %q form of messages: the quoted text must be printable UTF-8
// between double quotes, with no raw quote, backslash or control character
// inside, and undoing its escapes must give back exactly the original bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/format.h"
#include "fuzz/fuzz-check.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The bytes that the inside of a quoted text stands for, or nothing when an
// escape is malformed or a character should have been escaped.
std::optional<std::string> unquote(std::string_view inner) {
    std::string out;
    for (std::size_t pos = 0; pos < inner.size();) {
        const char c = inner[pos];
        if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return std::nullopt;
        }
        if (c != '\\') {
            out += c;
            ++pos;
            continue;
        }
        if (pos + 1 >= inner.size()) {
            return std::nullopt;
        }
        const char kind = inner[pos + 1];
        pos += 2;
        std::size_t digits = 0;
        switch (kind) {
            case '"':
                out += '"';
                continue;
            case '\\':
                out += '\\';
                continue;
            case 'a':
                out += '\a';
                continue;
            case 'b':
                out += '\b';
                continue;
            case 'f':
                out += '\f';
                continue;
            case 'n':
                out += '\n';
                continue;
            case 'r':
                out += '\r';
                continue;
            case 't':
                out += '\t';
                continue;
            case 'v':
                out += '\v';
                continue;
            case 'x':
                digits = 2;
                break;
            case 'u':
                digits = 4;
                break;
            case 'U':
                digits = 8;
                break;
            default:
                return std::nullopt;
        }
        if (pos + digits > inner.size()) {
            return std::nullopt;
        }
        unsigned long value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const int d = hexDigit(inner[pos + i]);
            if (d < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<unsigned long>(d);
        }
        pos += digits;
        if (kind == 'x') {
            out += static_cast<char>(value);
        } else {
            appendUtf8(out, static_cast<char32_t>(value));
        }
    }
    return out;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto b = static_cast<unsigned char>(text[pos]);
        const std::size_t len = b < 0x80             ? 1
                                : (b & 0xE0) == 0xC0 ? 2
                                : (b & 0xF0) == 0xE0 ? 3
                                : (b & 0xF8) == 0xF0 ? 4
                                                     : 0;
        if (len == 0 || pos + len > text.size()) {
            return false;
        }
        for (std::size_t i = 1; i < len; ++i) {
            if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) {
                return false;
            }
        }
        pos += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string quoted = quote(text);
    check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "not in quotes");
    const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
    check(isValidUtf8(inner), "the quoted text is not UTF-8");
    // Line ends, spaces other than U+0020, format characters that hide or
    // reorder text, private use, a noncharacter and an unassigned code point.
    for (std::string_view hidden :
         {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85", "\xEF\xBB\xBF", "\xC2\xA0", "\xE2\x80\x8B",
          "\xE2\x80\xAE", "\xE3\x80\x80", "\xEE\x80\x80", "\xEF\xB7\x90", "\xCD\xB8"}) {
        check(inner.find(hidden) == std::string_view::npos, "an invisible character is shown raw");
    }
    const auto back = unquote(inner);
    check(back.has_value(), "the quoted text does not unquote");
    check(*back == text, "unquoting does not give the original");
    return 0;
}

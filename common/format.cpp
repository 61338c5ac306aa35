/*
 * Turns raw bytes into text fit for messages and supplies small helpers for UTF-8, hex digits and
 * lists. quote() steps through its input with decodeUtf8(), copies printable characters and hands
 * the rest to the escape helpers. showName() uses the same decoder to look for trouble and falls
 * back on quote() only when it finds some. listText() and recordText() join their items unescaped.
 */
#include "common/format.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at text[pos]; returns its length, or 0 when the
// bytes there do not form a valid sequence.
std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t& rune) {
    // The cast keeps bytes from 0x80 up from becoming negative where char is signed. The caller
    // must ensure pos is inside text, as byte(0) is read unchecked.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char b0 = byte(0);
    std::size_t len = 0;
    // The smallest code point that needs this length; anything below it is an overlong encoding.
    char32_t min = 0;
    if (b0 < 0x80) {
        rune = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, rune = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, rune = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, rune = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // The text ends in the middle of a sequence.
    if (pos + len > text.size()) {
        return 0;
    }
    // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 * 64 + 0x29 gives U+00E9.
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        rune = (rune << 6) | (byte(i) & 0x3F);
    }
    // Rejects overlong forms such as C0 80, values past the Unicode limit, and surrogates such as
    // ED A0 80, which decodes to U+D800.
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
        return 0;
    }
    return len;
}

// Both ends are inclusive.
struct RuneRange {
    char32_t first;
    char32_t last;
};

// Regenerate with scripts/gen-printable-ranges.py.
constexpr RuneRange kPrintableRanges[] = {
#include "common/printable-ranges.inc"
};

// Printable: general categories L, M, N, P and S, and the ASCII space.
bool isPrintableRune(char32_t r) {
    // Finds the first range starting beyond r, so only the one before it can contain r. This needs
    // the table sorted and free of overlaps; a result at the beginning means r precedes every
    // range.
    const auto after = std::ranges::upper_bound(kPrintableRanges, r, {}, &RuneRange::first);
    return after != std::begin(kPrintableRanges) && r <= std::prev(after)->last;
}

void appendHexRune(std::string& out, char32_t r) {
    const int digits = r < 0x10000 ? 4 : 8;
    out += digits == 4 ? "\\u" : "\\U";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += kHex[(r >> shift) & 0xF];
    }
}

void appendEscapedRune(std::string& out, char32_t r) {
    switch (r) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
    // Only ASCII controls get the two-digit form here, so \x80 and above in quote()'s output
    // stands for an invalid byte, not a code point.
    if (r < 0x20 || r == 0x7F) {
        out += "\\x";
        out += kHex[(r >> 4) & 0xF];
        out += kHex[r & 0xF];
    } else {
        appendHexRune(out, r);
    }
}

std::string joinWithBlanks(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            out += ' ';
        }
        out += items[i];
    }
    return out;
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t rune = 0;
        const std::size_t len = decodeUtf8(text, pos, rune);
        // Escapes one byte and retries at the next, so a broken sequence does not swallow valid
        // text: C3 28 becomes \xc3 followed by a plain parenthesis.
        if (len == 0) {
            const auto b = static_cast<unsigned char>(text[pos]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            ++pos;
            continue;
        }
        // The quote and backslash are printable but would make the quoted text ambiguous if left
        // bare.
        if (rune != '"' && rune != '\\' && isPrintableRune(rune)) {
            out.append(text.substr(pos, len));
        } else {
            appendEscapedRune(out, rune);
        }
        pos += len;
    }
    out += '"';
    return out;
}

std::string showName(std::string_view name) {
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t rune = 0;
        const std::size_t len = decodeUtf8(name, pos, rune);
        if (len == 0 || rune < 0x20 || (rune >= 0x7F && rune < 0xA0) || rune == 0x2028 ||
            rune == 0x2029) {
            // One bad character escapes the whole name, including quotes and backslashes that
            // would otherwise stay as they are. quote() returns at least its two delimiters, so
            // the subtraction cannot wrap.
            const std::string quoted = quote(name);
            return quoted.substr(1, quoted.size() - 2);
        }
        pos += len;
    }
    return std::string(name);
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Picks the shortest encoding and splits r into six-bit groups behind the lead byte: U+20AC
// becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

// Compares byte by byte, so texts of different lengths are unequal. The casts matter because
// std::tolower() is undefined for negative values other than EOF.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// An empty list gives []. Blanks inside items are kept, so one item "a b" reads the same as two
// items "a" and "b".
std::string listText(const std::vector<std::string>& items) {
    std::string out = "[";
    out += joinWithBlanks(items);
    out += ']';
    return out;
}

std::string recordText(const std::vector<std::string>& fields, bool byReference) {
    std::string out = byReference ? "&{" : "{";
    out += joinWithBlanks(fields);
    out += '}';
    return out;
}

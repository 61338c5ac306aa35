/*
 * Turns the text of an integer literal into a signed 64-bit value. parseIntLiteral() takes off the
 * sign, lets parseUnsigned() read the magnitude as an unsigned 64-bit number, and then checks it
 * against the signed range. Underscores are skipped while digits are read, and their placement is
 * checked afterwards on the whole text, prefix included.
 */
#include "text/intparse.h"

#include <limits>

namespace {

// Sets the one bit in which ASCII letters of the two cases differ. Other characters may change
// too, but none of them turns into a letter.
char lower(char c) {
    return static_cast<char>(c | ('x' - 'X'));
}

// Underscores must separate digits, or follow a base prefix; never lead or trail.
bool underscoresWellPlaced(std::string_view s) {
    // The kind of the last character: '^' for none yet, '0' for a digit or base prefix, '_' for an
    // underscore, '!' for anything else.
    char saw = '^';
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') {
                return false;
            }
            saw = '_';
            continue;
        }
        if (saw == '_') {
            return false;
        }
        saw = '!';
    }
    return saw != '_';
}

// The value of an unsigned literal. Error: kSyntax or kOutOfRange.
std::expected<std::uint64_t, IntParseError> parseUnsigned(std::string_view s) {
    if (s.empty()) {
        return std::unexpected(IntParseError::kSyntax);
    }
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix counts only with something after it. "0x" falls through to octal, where "x" is
        // no digit, and "0" leaves an empty rest whose value is 0.
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2, s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8, s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16, s.remove_prefix(2);
        } else {
            base = 8, s.remove_prefix(1);
        }
    }
    // The smallest n for which n * base no longer fits: for base 10 it is 1844674407370955162.
    const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
    bool underscores = false;
    std::uint64_t n = 0;
    for (const char c : s) {
        unsigned digit = 0;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            digit = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return std::unexpected(IntParseError::kSyntax);
        }
        if (digit >= base) {
            return std::unexpected(IntParseError::kSyntax);
        }
        if (n >= cutoff) {
            return std::unexpected(IntParseError::kOutOfRange);
        }
        n *= base;
        const std::uint64_t next = n + digit;
        // The product fits, but adding the digit can still wrap around, which shows as a smaller
        // sum.
        if (next < n) {
            return std::unexpected(IntParseError::kOutOfRange);
        }
        n = next;
    }
    // This comes after the digits, so a literal that is both too large and badly spaced gives
    // kOutOfRange.
    if (underscores && !underscoresWellPlaced(whole)) {
        return std::unexpected(IntParseError::kSyntax);
    }
    return n;
}

}  // namespace

std::expected<std::int64_t, IntParseError> parseIntLiteral(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(IntParseError::kSyntax);
    }
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const auto magnitude = parseUnsigned(text);
    if (!magnitude) {
        return std::unexpected(magnitude.error());
    }
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    // The negative side reaches one further: 9223372036854775808 is accepted with "-" and refused
    // without.
    if ((!negative && *magnitude >= kLimit) || (negative && *magnitude > kLimit)) {
        return std::unexpected(IntParseError::kOutOfRange);
    }
    if (negative) {
        // Negated while unsigned, because 2^63 has no positive int64_t to negate; ~2^63 + 1 is
        // 2^63 again, which converts to the minimum.
        return static_cast<std::int64_t>(~*magnitude + 1);
    }
    return static_cast<std::int64_t>(*magnitude);
}

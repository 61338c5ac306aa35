// Signed 64-bit integers in the notation of integer literals: an optional sign,
// then decimal digits, 0x/0X hexadecimal, 0o/0O or a leading 0 octal, 0b/0B
// binary; single underscores may stand between digits or after a base prefix.
#pragma once

#include <cstdint>
#include <string_view>

enum class IntParseStatus { kOk, kSyntax, kOutOfRange };

struct IntParse {
    IntParseStatus status;
    std::int64_t value;
};

IntParse parseIntLiteral(std::string_view text);

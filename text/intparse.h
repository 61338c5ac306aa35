// Signed 64-bit integers in the notation of integer literals: an optional sign,
// then decimal digits, 0x/0X hexadecimal, 0o/0O or a leading 0 octal, 0b/0B
// binary; single underscores may stand between digits or after a base prefix.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

// Why a text is no integer: kSyntax for text outside the notation, kOutOfRange
// for a literal beyond the signed 64-bit range.
enum class IntParseError { kSyntax, kOutOfRange };

// The value of the literal text. Error: kSyntax or kOutOfRange.
std::expected<std::int64_t, IntParseError> parseIntLiteral(std::string_view text);

// Integer literals: the value of each notation, and which reason a text that
// is no integer gets.
#include "text/intparse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace {

struct ValueCase {
    std::string_view text;
    std::int64_t value;
};

// Value-parameterized, so each ValueCase below runs and fails as a test of its own.
class IntLiteralValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(IntLiteralValueTest, ReadsTheValue) {
    const auto parsed = parseIntLiteral(GetParam().text);
    // An assertion that ends the test, since the next line dereferences the result and may do so
    // only when it holds a value.
    ASSERT_TRUE(parsed) << GetParam().text;
    EXPECT_EQ(*parsed, GetParam().value);
}

// The two long literals are the ends of the 64-bit range. The minimum's digits are one more than
// the maximum, so they do not fit a positive int64_t that is negated afterwards. Prefix letters
// may be upper case, and an underscore may stand between digits: "0B1_1" is binary 11, so 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntLiteralValueTest,
    ::testing::Values(ValueCase{"0", 0}, ValueCase{"-0", 0}, ValueCase{"-17", -17},
                      ValueCase{"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
                      ValueCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                      ValueCase{"0B1_1", 3}, ValueCase{"0O7", 7}, ValueCase{"0_7", 7}));

struct ErrorCase {
    std::string_view text;
    IntParseError error;
};

class IntLiteralErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(IntLiteralErrorTest, GivesTheReason) {
    const auto parsed = parseIntLiteral(GetParam().text);
    ASSERT_FALSE(parsed) << GetParam().text;
    EXPECT_EQ(parsed.error(), GetParam().error) << GetParam().text;
}

// The decimal range cases lie one step outside each end. The hexadecimal one is 2 to the power 64,
// which would wrap to 0 in an unsigned 64-bit accumulator.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntLiteralErrorTest,
    ::testing::Values(ErrorCase{"", IntParseError::kSyntax}, ErrorCase{"-", IntParseError::kSyntax},
                      ErrorCase{"0x", IntParseError::kSyntax},
                      ErrorCase{"09", IntParseError::kSyntax},
                      ErrorCase{"1__0", IntParseError::kSyntax},
                      ErrorCase{"_1", IntParseError::kSyntax},
                      ErrorCase{" 1", IntParseError::kSyntax},
                      ErrorCase{"9223372036854775808", IntParseError::kOutOfRange},
                      ErrorCase{"-9223372036854775809", IntParseError::kOutOfRange},
                      ErrorCase{"0x1_0000_0000_0000_0000", IntParseError::kOutOfRange}));

}  // namespace

/*
 * Pins down, through tables of inputs and expected answers, which characters may stand in a token
 * and which control characters are ruled out of a header value. One text goes through three
 * predicates at once, so their differences show side by side: a tab counts as a control character,
 * yet a value may hold it. The remaining tests cover the capitalisation of header names and the
 * trimming of values.
 */
#include "client/http-chars.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextCase {
    const char* name;
    std::string text;
    bool token;
    bool control;           // any control character, the tab among them
    bool forbiddenInValue;  // a control character other than the tab
};

class HttpCharsTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(HttpCharsTest, ClassifiesText) {
    const TextCase& c = GetParam();
    EXPECT_EQ(isToken(c.text), c.token);
    EXPECT_EQ(hasControlCharacter(c.text), c.control);
    EXPECT_EQ(valueHasForbiddenCharacter(c.text), c.forbiddenInValue);
}

// The Nul row passes a length of 3, since a string built from the bare literal would end at its
// zero byte and test just "a".
INSTANTIATE_TEST_SUITE_P(
    Values, HttpCharsTest,
    ::testing::Values(TextCase{"Method", "POST", true, false, false},
                      TextCase{"AllTokenPunctuation", "!#$%&'*+-.^_`|~09az", true, false, false},
                      TextCase{"Empty", "", false, false, false},
                      TextCase{"Blank", "a b", false, false, false},
                      TextCase{"Separators", "a:b/c(d)", false, false, false},
                      TextCase{"NonAscii", "caf\xc3\xa9", false, false, false},
                      TextCase{"Tab", "a\tb", false, true, false},
                      TextCase{"LineFeed", "a\nb", false, true, true},
                      TextCase{"CarriageReturn", "a\rb", false, true, true},
                      TextCase{"Nul", std::string("a\0b", 3), false, true, true},
                      TextCase{"Escape", "a\x1b", false, true, true},
                      TextCase{"Delete", "a\x7f", false, true, true}),
    [](const auto& param) { return std::string(param.param.name); });

struct NameCase {
    std::string name;
    std::string canonical;
};

class CanonicalNameTest : public ::testing::TestWithParam<NameCase> {};

// Text that is no token comes back unchanged. In a token the later letters of a word are lowered
// too, so X-API-KEY becomes X-Api-Key.
TEST_P(CanonicalNameTest, CapitalisesEachWordOfAToken) {
    EXPECT_EQ(canonicalHeaderName(GetParam().name), GetParam().canonical);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CanonicalNameTest,
    ::testing::Values(NameCase{"content-type", "Content-Type"}, NameCase{"X-API-KEY", "X-Api-Key"},
                      NameCase{"authorization", "Authorization"}, NameCase{"a--b", "A--B"},
                      NameCase{"not a token", "not a token"}, NameCase{"", ""}));

TEST(TrimBlanksTest, DropsBlanksAndTabsAroundOnly) {
    EXPECT_EQ(trimBlanks(" \t Be\tarer x \t"), "Be\tarer x");
    EXPECT_EQ(trimBlanks(" \t "), "");
    // Line ends are not blanks here and stay where they are.
    EXPECT_EQ(trimBlanks("\r\nx\r\n"), "\r\nx\r\n");
}

}  // namespace

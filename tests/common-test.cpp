#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/format.h"

TEST(ErrorTest, WrapKeepsErrnoAndSentinelThroughTheChain) {
    const Error notFound = Error::sentinel("setting not found");
    const Error busy = Error::fromErrno(EBUSY, "invalid config file: device or resource busy");
    const Error outer = wrapf(wrapf(busy, "failed to parse .info file: {}", busy), "x: {}", "y");
    EXPECT_TRUE(outer.is(EBUSY));
    EXPECT_FALSE(outer.is(ENOENT));
    EXPECT_EQ(outer.sysErrno(), EBUSY);
    EXPECT_FALSE(outer.is(notFound));

    const Error lookup = wrapf(notFound, " key '{}' is not found in config: {}", "k", notFound);
    const Error copy = lookup;
    EXPECT_TRUE(copy.is(notFound));
    EXPECT_EQ(copy.message(), " key 'k' is not found in config: setting not found");
    // A second sentinel with the same text is a different kind.
    EXPECT_FALSE(copy.is(Error::sentinel("setting not found")));
}

TEST(ErrorTest, FileOperationErrorsReadLikeTheSystem) {
    EXPECT_EQ(fileOpError("open", "/x/y", ENOENT).message(),
              "open /x/y: no such file or directory");
    EXPECT_EQ(fileOpError("mkdir", "/r", EACCES).message(), "mkdir /r: permission denied");
    EXPECT_TRUE(fileOpError("stat", "/r", ENOTDIR).is(ENOTDIR));
    EXPECT_EQ(errnoText(EBUSY), "device or resource busy");
}

struct QuoteCase {
    std::string input;
    std::string quoted;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesLikeTheMessagesExpect) {
    EXPECT_EQ(quote(GetParam().input), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuoteTest,
                         ::testing::Values(QuoteCase{"abc", "\"abc\""}, QuoteCase{"", "\"\""},
                                           QuoteCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                                           QuoteCase{"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
                                           QuoteCase{std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
                                           QuoteCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
                                           QuoteCase{"\xff"
                                                     "a",
                                                     "\"\\xffa\""},
                                           QuoteCase{"\xc3", "\"\\xc3\""},
                                           QuoteCase{"\xe2\x80\xa8", "\"\\u2028\""},
                                           QuoteCase{"\xc2\x85", "\"\\u0085\""},
                                           QuoteCase{std::string("a\0b", 3), "\"a\\x00b\""}));

// Shown as they are: general categories L, M, N, P and S, and the ASCII space.
// Everything else is escaped, whatever it is.
INSTANTIATE_TEST_SUITE_P(
    Unicode, QuoteTest,
    ::testing::Values(
        QuoteCase{"a b", "\"a b\""},
        QuoteCase{
            "\xC3\xA9\xCC\x81\xE3\x81\x82\xE2\x82\xAC\xC2\xBF\xF0\x9F\x98\x80",  // L M L S P S
            "\"\xC3\xA9\xCC\x81\xE3\x81\x82\xE2\x82\xAC\xC2\xBF\xF0\x9F\x98\x80\""},
        QuoteCase{"\xC2\xA0", "\"\\u00a0\""},      // no-break space (Zs)
        QuoteCase{"\xE3\x80\x80", "\"\\u3000\""},  // ideographic space (Zs)
        QuoteCase{"\xE2\x80\x8B", "\"\\u200b\""},  // zero width space (Cf)
        QuoteCase{"a\xE2\x80\xAE"
                  "b",
                  "\"a\\u202eb\""},                               // right-to-left override (Cf)
        QuoteCase{"\xE2\x80\xA9", "\"\\u2029\""},                 // paragraph separator (Zp)
        QuoteCase{"\xEE\x80\x80", "\"\\ue000\""},                 // private use (Co)
        QuoteCase{"\xCD\xB8", "\"\\u0378\""},                     // unassigned (Cn)
        QuoteCase{"\xEF\xB7\x90", "\"\\ufdd0\""},                 // noncharacter
        QuoteCase{"\xF3\xA0\x80\x81", "\"\\U000e0001\""},         // language tag (Cf)
        QuoteCase{"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},         // noncharacter, last code point
        QuoteCase{"\xF0\x9F\xAB\xA8", "\"\xF0\x9F\xAB\xA8\""}));  // U+1FAE8, new in 15.0

// A name stays as it is unless it holds a control character, invalid UTF-8 or
// a line or paragraph separator; then it is shown as quote() escapes it.
TEST(ShowNameTest, EscapesOnlyWhatCouldForgeALine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"acc-0000001", "acc-0000001"},
        {"", ""},
        {"a \"b\" \\ c", "a \"b\" \\ c"},                          // quotes and backslashes stay
        {"caf\xc3\xa9 \xe2\x80\x8b", "caf\xc3\xa9 \xe2\x80\x8b"},  // not controls: unchanged
        {"y\nskipping account 'x': done", "y\\nskipping account 'x': done"},
        {"\x1b[1A\"q\"", "\\x1b[1A\\\"q\\\""},  // escaped: quotes too, as quote() does
        {"a\x7f", "a\\x7f"},
        {"a\xc2\x85", "a\\u0085"},
        {"bad\xff", "bad\\xff"},
        {"p\xe2\x80\xa8q\xe2\x80\xa9", "p\\u2028q\\u2029"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"a\033[2Ab", "a\\x1b[2Ab"},
        {"\xc2\x85", "\\u0085"},
    };
    for (const auto& [name, shown] : cases) {
        EXPECT_EQ(showName(name), shown) << quote(name);
    }
}

TEST(FormatTest, RecordsAndListsReadAsTheirDefaultText) {
    EXPECT_EQ(listText({"a", "b", "c"}), "[a b c]");
    EXPECT_EQ(listText({}), "[]");
    EXPECT_EQ(recordText({listText({"x"})}), "{[x]}");
    EXPECT_EQ(recordText({"agent", "", "client_secret_basic", recordText({"n"})}, true),
              "&{agent  client_secret_basic {n}}");
}

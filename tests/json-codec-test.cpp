/*
 * Checks how records become JSON, are filled from JSON and are shown as plain text. A record hands
 * out a list that pairs member names with pointers to its own fields; the writer reads through
 * these pointers and the reader stores through them. The tests therefore look at the record itself
 * after a read. They also fix two kinds of failure: a syntax error leaves the record untouched,
 * while a value of the wrong type still lets the other members be filled.
 */
#include "client/json-codec.h"

#include <gtest/gtest.h>

namespace {

struct Inner {
    std::string Name;
    // The list points into this object, so the record must outlive it and stay in place while it
    // is used.
    JsonFields jsonFields() { return {{"name", &Name}}; }
};

struct Outer {
    std::string Type;
    std::string TenantId;
    std::vector<std::string> Ids;
    Inner Data;
    // The order here is the order of the written members. A nested record goes in through
    // nestedJson, which gives its own field list to the same reading and writing.
    JsonFields jsonFields() {
        return {
            {"type", &Type}, {"tenant_id", &TenantId}, {"ids", &Ids}, {"data", nestedJson(Data)}};
    }
};

struct Empty {
    JsonFields jsonFields() { return {}; }
};

TEST(JsonWriteTest, WritesCompactlyInFieldOrderWithEveryMember) {
    // The ids are deliberately out of alphabetical order, to show that a list keeps its order, and
    // the empty tenant must still be written.
    Outer record{.Type = "agent", .TenantId = "", .Ids = {"b", "a"}, .Data = {.Name = "n"}};
    // A failed write yields "?", which matches no expected text, so the failure shows up as a
    // plain mismatch.
    EXPECT_EQ(marshalJson(record.jsonFields()).value_or("?"),
              R"({"type":"agent","tenant_id":"","ids":["b","a"],"data":{"name":"n"}})");
}

struct EscapeCase {
    std::string text;
    std::string written;
};

class JsonEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapeTest, EscapesMarkupLineSeparatorsAndBadBytes) {
    Inner record{.Name = GetParam().text};
    EXPECT_EQ(marshalJson(record.jsonFields()).value_or("?"),
              "{\"name\":\"" + GetParam().written + "\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonEscapeTest,
    ::testing::Values(EscapeCase{"<a href='x'>&</a>",
                                 R"(\u003ca href='x'\u003e\u0026\u003c/a\u003e)"},
                      EscapeCase{"a\xE2\x80\xA8"
                                 "b\xE2\x80\xA9"
                                 "c",
                                 R"(a\u2028b\u2029c)"},
                      EscapeCase{"q\"b\\n\n\x01", R"(q\"b\\n\n\u0001)"},
                      EscapeCase{"bad\xFF"
                                 "byte",
                                 "bad\xEF\xBF\xBD"
                                 "byte"},
                      EscapeCase{"caf\xC3\xA9", "caf\xC3\xA9"}));

// Type and DATA match only when case is ignored, also inside the nested record. Both tenant keys
// fit one field, and the exact one, which comes last here, decides its value. The member "extra"
// has no field and is passed over.
TEST(JsonReadTest, MatchesExactKeysFirstThenIgnoringCase) {
    Outer record;
    ASSERT_TRUE(unmarshalJson(
        R"({"TENANT_ID":"folded","tenant_id":"exact","Type":"t","extra":[1,2],"DATA":{"NAME":"n"}})",
        record.jsonFields()));
    EXPECT_EQ(record.TenantId, "exact");
    EXPECT_EQ(record.Type, "t");
    EXPECT_EQ(record.Data.Name, "n");
}

// Null counts as success both for a single member and for the whole document, so a caller cannot
// tell it from a member that was left out.
TEST(JsonReadTest, NullLeavesFieldsAsTheyWere) {
    Outer record{.Type = "keep", .TenantId = "keep", .Ids = {}, .Data = {.Name = "keep"}};
    ASSERT_TRUE(unmarshalJson(R"({"type":null,"data":null})", record.jsonFields()));
    ASSERT_TRUE(unmarshalJson("null", record.jsonFields()));
    EXPECT_EQ(record.Type, "keep");
    EXPECT_EQ(record.Data.Name, "keep");
}

// The bad member comes first on purpose: the fields after it are filled all the same, so a failed
// read may leave a partly updated record.
TEST(JsonReadTest, WrongTypeFailsAfterTheOtherMembersAreFilled) {
    Outer record;
    const Result<void> read =
        unmarshalJson(R"({"tenant_id":5,"type":"after","data":{"name":"n"}})", record.jsonFields());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "JSON member \"tenant_id\" is a number, not text");
    EXPECT_EQ(record.Type, "after");
    EXPECT_EQ(record.Data.Name, "n");
}

struct BadInput {
    // Used as the test's name suffix, so it must be unique within the suite and made of letters
    // and digits.
    const char* name;
    std::string text;
    std::string error;
};

class JsonBadInputTest : public ::testing::TestWithParam<BadInput> {};

// The whole text is checked before the first store. In the Trailing case the object {"type":"x"}
// is complete and valid, yet Type keeps its old value because of what follows it.
TEST_P(JsonBadInputTest, FailsBeforeFillingAnything) {
    Outer record{.Type = "unchanged", .TenantId = "", .Ids = {}, .Data = {}};
    const Result<void> read = unmarshalJson(GetParam().text, record.jsonFields());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), GetParam().error);
    EXPECT_EQ(record.Type, "unchanged");
}

// Positions count from 1: in Trailing the object takes bytes 1 to 12, the blank is 13, and the
// second brace is 14. A bad literal is reported at its first byte (19 for nul), a bad number at
// the byte that breaks it (10, the x after the minus). Text that stops inside a value is an
// unexpected end instead, so a cut reply can be told from a malformed one.
INSTANTIATE_TEST_SUITE_P(
    Inputs, JsonBadInputTest,
    ::testing::Values(
        BadInput{"Empty", "", "unexpected end of JSON input"},
        BadInput{"Blanks", "  \n", "unexpected end of JSON input"},
        BadInput{"Cut", R"({"type":"x)", "unexpected end of JSON input"},
        BadInput{"Trailing", R"({"type":"x"} {})",
                 "unexpected text after the JSON value at byte 14"},
        BadInput{"Html", "<html>", "invalid JSON at byte 1: invalid literal"},
        BadInput{"Array", "[]", "the JSON value is an array, not an object"},
        BadInput{"String", R"("text")", "the JSON value is a string, not an object"},
        BadInput{"ByteOrderMark", "\xEF\xBB\xBF{}",
                 "invalid JSON at byte 1: a byte-order mark is not JSON"},
        BadInput{"CutEscape", R"({"type":"\ud8)", "unexpected end of JSON input"},
        BadInput{"CutLiteral", R"({"type":tr)", "unexpected end of JSON input"},
        BadInput{"TrailingComma", R"({"ids":[1,]})", "invalid JSON at byte 11: invalid literal"},
        BadInput{"NoColon", R"({"type" "x"})", "invalid JSON at byte 9: expected ':'"},
        BadInput{"RawLineFeed", "{\"type\":\"a\nb\"}",
                 "invalid JSON at byte 11: control character in a string"},
        BadInput{"BadNumber", R"({"type":-x})", "invalid JSON at byte 10: invalid number"},
        BadInput{"LeadingZero", "01", "unexpected text after the JSON value at byte 2"},
        BadInput{"BadLiteralLater", R"({"n":1e400,"type":nul})",
                 "invalid JSON at byte 19: invalid literal"}),
    [](const auto& param) { return std::string(param.param.name); });

// Valid replies that a field reads, or whose member without a field is
// skipped, whatever the size of its number or the depth of its nesting.
struct ValueCase {
    const char* name;
    std::string text;
    std::string value;  // of Inner::Name
};

class JsonValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(JsonValueTest, ReadsValidJson) {
    // A starting value that no input contains, so that a field left alone differs from one that
    // was filled.
    Inner record{.Name = "unset"};
    const Result<void> read = unmarshalJson(GetParam().text, record.jsonFields());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(record.Name, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonValueTest,
    ::testing::Values(
        ValueCase{"HugeNumberSkipped", R"({"n":1e400,"name":"x"})", "x"},
        ValueCase{"LongNumberSkipped",
                  R"({"n":-123456789012345678901234567890.5e-99999,"name":"x"})", "x"},
        ValueCase{
            "DeepNestingSkipped",
            "{\"n\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"name\":\"x\"}",
            "x"},
        ValueCase{"LoneHighSurrogate", R"({"name":"\ud800"})", "\xEF\xBF\xBD"},
        ValueCase{"LoneLowSurrogate", R"({"name":"\udc00x"})", "\xEF\xBF\xBDx"},
        ValueCase{"HighBeforeAPair", R"({"name":"\ud800\ud83d\ude00"})",
                  "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        ValueCase{"HighBeforeAnotherEscape", R"({"name":"\ud800\u0041"})",
                  "\xEF\xBF\xBD"
                  "A"},
        ValueCase{"Escapes", R"({"name":"\"\\\/\b\f\n\r\t\u00e9\u20AC"})",
                  "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC"},
        ValueCase{"NullLeavesIt", R"({"name":null})", "unset"},
        ValueCase{"WhiteSpaceAround", " \t\r\n{ \"name\" : \"x\" } \n", "x"},
        ValueCase{"BadBytesOnePerMaximalPart",
                  "{\"name\":\"\xF0\x80\x80|\xE2\x82|\xC0\xAF|\xED\xA0\x80\"}",
                  "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|"
                  "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        ValueCase{"LaterDuplicateWins", R"({"name":"a","NAME":"b"})", "b"}),
    [](const auto& param) { return std::string(param.param.name); });

// The type mismatch is reported rather than a range error, although 1e400 fits no double, and the
// later member is still filled.
TEST(JsonReadTest, NumberForTextFailsLikeAnyWrongType) {
    Outer record;
    const Result<void> read =
        unmarshalJson(R"({"type":1e400,"tenant_id":"t"})", record.jsonFields());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "JSON member \"type\" is a number, not text");
    EXPECT_EQ(record.TenantId, "t");
}

// The raw control byte right after the token forces a syntax error there. A message quoting the
// text around it would carry the token to wherever errors are printed.
TEST(JsonReadTest, SyntaxErrorsDoNotEchoTheInput) {
    Outer record;
    const Result<void> read =
        unmarshalJson("{\"access_token\":\"s3cr3t\x01\"}", record.jsonFields());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message().find("s3cr3t"), std::string::npos) << read.error().message();
}

TEST(JsonReadTest, InvalidUtf8IsReadAsReplacementCharacters) {
    Inner record;
    ASSERT_TRUE(
        unmarshalJson("{\"name\":\"a\xFF"
                      "b\"}",
                      record.jsonFields()));
    EXPECT_EQ(record.Name,
              "a\xEF\xBF\xBD"
              "b");
}

// With no fields there is nothing to store, but the outermost value is still checked to be an
// object or null.
TEST(JsonReadTest, RecordWithoutMembersTakesAnyObjectOrNullOnly) {
    Empty record;
    EXPECT_TRUE(unmarshalJson(R"({"anything":[1,{"x":2}]})", record.jsonFields()));
    EXPECT_TRUE(unmarshalJson("null", record.jsonFields()));
    for (const char* text : {"[]", "\"s\"", "1", "true"}) {
        EXPECT_FALSE(unmarshalJson(text, record.jsonFields())) << text;
    }
}

// The flag puts "&" before the outermost record only; the nested one keeps bare braces either way.
TEST(RecordTextTest, ShowsFieldsInOrderWithListsAndNestedRecords) {
    Outer record{.Type = "agent", .TenantId = "t1", .Ids = {"a", "b"}, .Data = {.Name = "n"}};
    EXPECT_EQ(recordValueText(record.jsonFields(), true), "&{agent t1 [a b] {n}}");
    EXPECT_EQ(recordValueText(record.jsonFields(), false), "{agent t1 [a b] {n}}");
}

}  // namespace

/*
 * Pins by exact string comparison what remains visible once secrets are masked: a table of
 * response bodies goes through maskedResponseText, a few URLs through displayUrl, and one whole
 * request through requestSummary. The expected strings splice in M, so the text around a secret
 * has to survive unchanged.
 */
#include "cmd/norvane-ulvo-failover/masking.h"

#include <gtest/gtest.h>

namespace {

const std::string M(kMask);

struct MaskCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::string body;
    std::string shown;
};

class MaskedResponseTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskedResponseTest, HidesSecretValues) {
    EXPECT_EQ(maskedResponseText(GetParam().body), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, MaskedResponseTest,
    ::testing::Values(
        MaskCase{"TokenReply", R"({"access_token":"abc","token_type":"bearer"})",
                 R"({"access_token":")" + M + R"(","token_type":"bearer"})"},
        MaskCase{"BlanksAroundColon", "{\"client_secret\" :\n \"s\\\"x\", \"client_id\":\"c\"}",
                 "{\"client_secret\" :\n \"" + M + "\", \"client_id\":\"c\"}"},
        MaskCase{"BareValue", R"({"access_token": 12345, "a": [ {"client_secret":true} ]})",
                 R"({"access_token": )" + M + R"(, "a": [ {"client_secret":)" + M + "} ]}"},
        MaskCase{"NotJson", "access_token=x \"access_token\": abc def\nnext",
                 "access_token=x \"access_token\": " + M + "\nnext"},
        MaskCase{"Unterminated", R"({"client_secret":"abc)", R"({"client_secret":")" + M},
        MaskCase{"OtherLetterCase", R"({"Access_Token":"abc"})",
                 R"({"Access_Token":")" + M + "\"}"},
        MaskCase{"EscapedName", R"({"access\u005Ftoken":"abc","client\u005fsecret" : "d"})",
                 R"({"access\u005Ftoken":")" + M + R"(","client\u005fsecret" : ")" + M + "\"}"},
        MaskCase{"EscapeOutsideAsciiIsAnotherName", R"({"access\u017ftoken":"keep"})",
                 R"({"access\u017ftoken":"keep"})"},
        MaskCase{"NameAsValue", R"({"x":"access_token","y":"keep"})",
                 R"({"x":"access_token","y":"keep"})"},
        MaskCase{"Twice", R"([{"access_token":"a"},{"access_token":"b"}])",
                 R"([{"access_token":")" + M + R"("},{"access_token":")" + M + "\"}]"},
        MaskCase{"Empty", "", ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(DisplayUrlTest, MasksOnlyThePasswordOfTheUserInfo) {
    // The user info ends at the last @ before the path: the password is pa@ss, and stopping at the
    // first @ would show ss.
    EXPECT_EQ(displayUrl("https://admin:pa@ss@sm.example:8443/api?x=1"),
              "https://admin:" + M + "@sm.example:8443/api?x=1");
    EXPECT_EQ(displayUrl("https://admin@sm.example/api"), "https://admin@sm.example/api");
    // This colon and @ belong to the path, so nothing is masked.
    EXPECT_EQ(displayUrl("https://sm.example/a:b@c"), "https://sm.example/a:b@c");
    EXPECT_EQ(displayUrl("no scheme"), "no scheme");
}

TEST(RequestSummaryTest, IsOneLineWithTheAuthorizationMasked) {
    HttpRequest req;
    req.method = "POST";
    req.url = "https://u:pw@sm.example/api";
    // The scheme word Basic is masked along with the credentials.
    req.setHeader("authorization", "Basic dXNlcjpwdw==");
    req.setHeader("Content-type", "application/json; charset=utf-8");
    // A raw line break would split the summary, so this value is expected quoted and escaped.
    req.setHeader("X-Odd", "a\r\nb");
    EXPECT_EQ(requestSummary(req), "POST https://u:" + M +
                                       "@sm.example/api HTTP/1.1 [Authorization: " + M +
                                       "] [Content-Type: application/json; charset=utf-8] "
                                       "[X-Odd: \"a\\r\\nb\"]");
}

}  // namespace

/*
 * Checks how secrets are hidden in text meant for display, by two different means. Response bodies
 * and URLs are masked by position: a value goes because of the name before it, or its place ahead
 * of the host. Other text is masked by value: given credentials are found in whatever escaped form
 * they are echoed. Table cases feed both kinds and compare the complete output, so a changed byte
 * outside the secret fails as well. One test also uses a list of known credentials that outlives
 * single calls and so has to be emptied around it.
 */
#include "client/masking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A std::string rather than the bare constant, so the tables can join it to literals with +.
// Expected texts follow kMask if its value changes.
const std::string M(kMask);

struct MaskCase {
    // Becomes part of the GoogleTest test name, so it must be unique within its table and hold
    // only letters and digits.
    const char* name;
    std::string body;
    std::string shown;
};

class MaskedResponseTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskedResponseTest, HidesSecretValues) {
    EXPECT_EQ(maskedResponseText(GetParam().body), GetParam().shown);
}

// Where a value ends depends on how it is written. In plain text, name=value stops at a blank, tab
// or &, while "name: value" and "name = value" run across blanks to the line end; the colon form
// also stops at a comma, } or <. Quoted values run to the matching unescaped quote, and the quotes
// stay. An unterminated one is masked to the end of the text, with no quote added. A bare JSON
// number such as 12345 becomes the bare mask, so the result need not be valid JSON.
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
                 "access_token=" + M + " \"access_token\": " + M + "\nnext"},
        // Outside JSON: the value after access_token, client_secret or password.
        MaskCase{"FormEncoded", "access_token=AcCeSs-77bb99&token_type=bearer&expires_in=3600",
                 "access_token=" + M + "&token_type=bearer&expires_in=3600"},
        MaskCase{"FormFieldsInAnyCase", "a=1&Client_Secret=s%2Fx+y&PASSWORD=p\tnext=2",
                 "a=1&Client_Secret=" + M + "&PASSWORD=" + M + "\tnext=2"},
        MaskCase{"HtmlPage", "<p>access_token: AcCeSs 77bb99</p>\n<p>token_type: bearer</p>",
                 "<p>access_token: " + M + "</p>\n<p>token_type: bearer</p>"},
        MaskCase{"NameBlankEqualsValue", "password = hunter2 two\r\nuser = op",
                 "password = " + M + "\r\nuser = op"},
        MaskCase{"QuotedValues", "client_secret='s e;c' password: \"p\\\"q\" access_token=\"t t\"",
                 "client_secret='" + M + "' password: \"" + M + "\" access_token=\"" + M + "\""},
        MaskCase{"QuotedNames", "{'password': 'pw', \"password\"=x y}",
                 "{'password': '" + M + "', \"password\"=" + M + " y}"},
        MaskCase{"LineValueEndsAtADelimiter", "access_token: abc, next; password:x}",
                 "access_token: " + M + ", next; password:" + M + "}"},
        MaskCase{"PartOfAnotherWordIsNotAName", "mypassword=keep xaccess_token: keep",
                 "mypassword=keep xaccess_token: keep"},
        MaskCase{"NameWithoutValue", "password\naccess_token=&password: \n",
                 "password\naccess_token=&password: \n"},
        // JSON keeps its rule: members named password are not secret members.
        MaskCase{"JsonPasswordMember", R"({"password":"shown"})", R"({"password":"shown"})"},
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
    // The password itself holds an @, so the user info must end at the last @ before the path;
    // stopping at the first would leave "ss" in view.
    EXPECT_EQ(displayUrl("https://admin:pa@ss@sm.example:8443/api?x=1"),
              "https://admin:" + M + "@sm.example:8443/api?x=1");
    EXPECT_EQ(displayUrl("https://admin@sm.example/api"), "https://admin@sm.example/api");
    // The colon and @ come after the slash that starts the path, so they mark no user info.
    EXPECT_EQ(displayUrl("https://sm.example/a:b@c"), "https://sm.example/a:b@c");
    EXPECT_EQ(displayUrl("no scheme"), "no scheme");
    // However many slashes follow the scheme, and whether the rest parses or not.
    for (const std::string slashes : {"", "/", "//", "///", "////"}) {
        EXPECT_EQ(displayUrl("http:" + slashes + "admin:pw@127.0.0.1:8/x"),
                  "http:" + slashes + "admin:" + M + "@127.0.0.1:8/x");
        // The port "abc" is not a number, so masking cannot depend on the URL being well formed.
        EXPECT_EQ(displayUrl("http:" + slashes + "admin:pw@h:abc/x"),
                  "http:" + slashes + "admin:" + M + "@h:abc/x");
    }
}

// --- Credentials masked by value ---------------------------------------------

struct ValueCase {
    const char* name;
    // The whole list is applied to the text in one call, which matters when one credential is the
    // start of another.
    std::vector<std::string> credentials;
    std::string text;
    std::string shown;
};

class MaskCredentialsTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(MaskCredentialsTest, ReplacesEveryEchoedFormAndNothingElse) {
    EXPECT_EQ(maskCredentials(GetParam().text, GetParam().credentials), GetParam().shown);
}

// JSON must escape the quote, backslash and line end but may leave the slash bare, hence one case
// with \/ and one with a plain slash.
const std::string kSpecial = "pa\"ss\\w/rd\n";  // pa"ss\w/rd and a line end
const std::string kUnicode = "p\xc3\xa4ss\xe2\x82\xac\xf0\x9f\x94\x91";  // pä, euro, key

// Escapes are decoded only for matching: text that matches nothing keeps its spelling, even a
// malformed %zz or a trailing backslash. In LongestWins, taking "secret" first would leave "ive"
// behind. In ShortAlone, ab%31 matches since %31 is the digit 1, and the parentheses around it
// count as boundaries; in "abc1" the digit does not.
INSTANTIATE_TEST_SUITE_P(
    Texts, MaskCredentialsTest,
    ::testing::Values(
        ValueCase{
            "Plain", {"s3cretPW"}, "401 wrong password s3cretPW!", "401 wrong password " + M + "!"},
        ValueCase{"Everywhere", {"s3cretPW"}, "s3cretPWs3cretPW x", M + M + " x"},
        ValueCase{
            "JsonEscaped", {kSpecial}, R"({"m":"pa\"ss\\w\/rd\n"})", R"({"m":")" + M + R"("})"},
        ValueCase{"JsonEscapedMinimal", {kSpecial}, R"("pa\"ss\\w/rd\n")", "\"" + M + "\""},
        ValueCase{
            "UnicodeEscapes", {kUnicode}, R"(x p\u00e4ss\u20AC\ud83d\uDD11 y)", "x " + M + " y"},
        ValueCase{"AsciiAsUnicodeEscapes", {"s3cretPW"}, R"(\u0073\u0033cretPW)", M},
        ValueCase{"RawUtf8", {kUnicode}, "<" + kUnicode + ">", "<" + M + ">"},
        ValueCase{"PercentEncoded",
                  {"s3cr3t pw/1"},
                  "next=%2Fx%3Fp%3Ds3cr%33t+pw%2f1&y",
                  "next=%2Fx%3Fp%3D" + M + "&y"},
        ValueCase{"Mixed", {kSpecial}, R"(pa%22ss\u005cw%2F\u0072d%0A)", M},
        ValueCase{"LongestWins", {"secret", "secretive"}, "a secretive secret", "a " + M + " " + M},
        ValueCase{"OtherTextUnchanged",
                  {"s3cretPW"},
                  R"(100% \u0041 \" s3cret %zz \)",
                  R"(100% \u0041 \" s3cret %zz \)"},
        ValueCase{"BasicPairSlashEscaped",
                  {"dXNlcjpwL3c/Pz8="},
                  R"(echo "Basic dXNlcjpwL3c\/Pz8=")",
                  "echo \"Basic " + M + "\""},
        // Short credentials only where they stand alone.
        ValueCase{"OneLetter", {"a"}, "a cat ate a bit of a", M + " cat ate " + M + " bit of " + M},
        ValueCase{"ShortInsideAWord", {"abc"}, "abcdef xabc abc1", "abcdef xabc abc1"},
        ValueCase{"ShortAlone",
                  {"ab1"},
                  "pw=ab1; \"ab1\" (ab%31)",
                  "pw=" + M + "; \"" + M + "\" (" + M + ")"},
        ValueCase{"ShortPunctuationOnly", {"/"}, "https://h/x", "https://h/x"},
        ValueCase{"Empty", {""}, "text", "text"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(KnownCredentialsTest, AddedAndLearnedCredentialsAreMaskedUntilForgotten) {
    // The known credentials are shared by the whole process, so entries left by earlier tests
    // could alter the result.
    forgetKnownCredentialsForTesting();
    addKnownBasicCredentials("user", "pa55word");
    learnCredentialsFrom(R"({"client_secret":"cl\u0069ent-5ecret","access_token":12345678})");
    // The third word is the Base64 of user:password, masked because adding Basic credentials
    // registers that pair as well as the password alone.
    EXPECT_EQ(maskKnownCredentials("pa55word client-5ecret dXNlcjpwYTU1d29yZA== 12345678"),
              M + " " + M + " " + M + " 12345678");
    forgetKnownCredentialsForTesting();
    EXPECT_EQ(maskKnownCredentials("pa55word"), "pa55word");
}

// Header names are printed in canonical capitals however they were set, and the Authorization
// value is masked whole, scheme word included.
TEST(RequestSummaryTest, IsOneLineWithTheAuthorizationMasked) {
    HttpRequest req;
    req.method = "POST";
    req.url = "https://u:pw@sm.example/api";
    req.setHeader("authorization", "Basic dXNlcjpwdw==");
    req.setHeader("Content-type", "application/json; charset=utf-8");
    // A raw CR LF would split the summary over two lines; such a value is shown quoted, with the
    // line end escaped.
    req.setHeader("X-Odd", "a\r\nb");
    EXPECT_EQ(requestSummary(req), "POST https://u:" + M +
                                       "@sm.example/api HTTP/1.1 [Authorization: " + M +
                                       "] [Content-Type: application/json; charset=utf-8] "
                                       "[X-Odd: \"a\\r\\nb\"]");
}

}  // namespace

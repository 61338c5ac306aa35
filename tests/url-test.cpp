/*
 * Checks URL parsing, the resolution of references against a base, and the search for a password
 * in a URL's text. Most cases are rows of a table: a struct holds the input and the expected
 * outcome, and a TEST_P body runs once per row. An empty optional in a row stands for a refused
 * text or an absent password. Cases that need several inputs for one claim, or a look at single
 * parts of the result, are plain TESTs.
 */
#include "text/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// --- Parsing -------------------------------------------------------------------

struct ParseCase {
    // Becomes the end of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    std::string text;
    std::optional<Url> parts;  // nullopt: the text does not parse
};

Url url(std::string scheme, std::optional<std::string> host, std::string path,
        std::optional<int> port = std::nullopt, std::optional<std::string> userInfo = {},
        std::optional<std::string> query = {}, std::optional<std::string> fragment = {}) {
    Url u;
    u.scheme = std::move(scheme);
    u.hasAuthority = host.has_value();
    u.host = host.value_or("");
    u.port = port;
    u.userInfo = std::move(userInfo);
    u.path = std::move(path);
    u.query = std::move(query);
    u.fragment = std::move(fragment);
    return u;
}

class ParseUrlTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrlTest, FindsThePartsOrRefusesTheText) {
    const ParseCase& c = GetParam();
    const Result<Url> parsed = parseUrl(c.text);
    if (!c.parts) {
        // The streamed text is evaluated only if the assertion fails, and then parsed does hold a
        // value, so the dereference is valid. The same goes for the span in PasswordSpanTest.
        ASSERT_FALSE(parsed) << urlText(*parsed);
        // The message says what is wrong without quoting the text.
        EXPECT_FALSE(parsed.error().message().empty());
        EXPECT_EQ(parsed.error().message().find(c.text), std::string::npos);
        return;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, *c.parts) << urlText(*parsed);
    // The rebuilt text parses to the same parts.
    const Result<Url> again = parseUrl(urlText(*parsed));
    ASSERT_TRUE(again) << urlText(*parsed);
    EXPECT_EQ(*again, *parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseUrlTest,
    ::testing::Values(
        ParseCase{"HostPortPath", "https://sm.example:8443/api/2/users/me",
                  url("https", "sm.example", "/api/2/users/me", 8443)},
        ParseCase{"BasePathAndDoubleSlash", "http://127.0.0.1:80/sm//api",
                  url("http", "127.0.0.1", "/sm//api", 80)},
        ParseCase{"Ipv6Literal", "http://[::1]:9/x", url("http", "[::1]", "/x", 9)},
        ParseCase{"Ipv6WithIpv4Tail", "http://[::ffff:10.0.0.1]/",
                  url("http", "[::ffff:10.0.0.1]", "/")},
        ParseCase{"FullIpv6", "http://[1:2:3:4:5:6:7:8]", url("http", "[1:2:3:4:5:6:7:8]", "")},
        ParseCase{"UserInfoQueryFragment", "https://u:p%40ss@h/a?b=c/d?#e:f",
                  url("https", "h", "/a", std::nullopt, "u:p%40ss", "b=c/d?", "e:f")},
        ParseCase{"EmptyPortIsTheDefault", "http://h:/", url("http", "h", "/")},
        ParseCase{"PortWithLeadingZeros", "http://h:0080", url("http", "h", "", 80)},
        ParseCase{"HighestPort", "http://h:65535", url("http", "h", "", 65535)},
        ParseCase{"SchemeLetterCaseKept", "HTTP://h", url("HTTP", "h", "")},
        ParseCase{"LonePercentIsPlain", "http://h/100%/x%4", url("http", "h", "/100%/x%4")},
        // Parsed, but without a host: a transport refuses them.
        ParseCase{"EmptyAuthority", "http://", url("http", "", "")},
        ParseCase{"ThreeSlashes", "http:///127.0.0.1:80", url("http", "", "/127.0.0.1:80")},
        ParseCase{"OneSlash", "http:/127.0.0.1:80", url("http", std::nullopt, "/127.0.0.1:80")},
        ParseCase{"NoSlash", "http:h", url("http", std::nullopt, "h")},
        ParseCase{"PortOnly", "http://:80/x", url("http", "", "/x", 80)},
        // Refused.
        ParseCase{"NoScheme", "//h/x", std::nullopt},
        ParseCase{"NotAUrl", "not a url", std::nullopt},
        ParseCase{"PortNotANumber", "http://127.0.0.1:abc", std::nullopt},
        ParseCase{"PortTooLarge", "http://h:65536", std::nullopt},
        ParseCase{"PortHuge", "http://h:99999999999999999999", std::nullopt},
        ParseCase{"SecondColon", "http://h:1:2", std::nullopt},
        ParseCase{"UnclosedBracket", "http://[::1", std::nullopt},
        ParseCase{"NotIpv6", "http://[1::2::3]/", std::nullopt},
        ParseCase{"FutureIpLiteral", "http://[v1.x]/", std::nullopt},
        ParseCase{"ZoneId", "http://[fe80::1%25eth0]/", std::nullopt},
        ParseCase{"JunkAfterBracket", "http://[::1]x/", std::nullopt},
        ParseCase{"AtInPassword", "http://u:p@ss@h/", std::nullopt},
        ParseCase{"SubDelimInHost", "http://a!b/", std::nullopt},
        ParseCase{"EscapeInHost", "http://a%41b/", std::nullopt},
        ParseCase{"ShortIpv4", "http://127.1/", std::nullopt},
        ParseCase{"HexIpv4", "http://0x7f.0.0.1/", std::nullopt},
        ParseCase{"OctalIpv4", "http://010.0.0.1/", std::nullopt},
        ParseCase{"BareNumber", "http://2130706433/", std::nullopt},
        ParseCase{"Blank", "http://h/a b", std::nullopt},
        ParseCase{"ControlCharacter", "http://h/a\r\nX: y", std::nullopt},
        ParseCase{"Backslash", "http://h\\x/", std::nullopt},
        ParseCase{"NonAscii", "http://h/\xc3\xa9", std::nullopt},
        ParseCase{"BlankInQuery", "http://h/?a b", std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ParseUrlTest, NamesThatLookNumericOnlyInPartStayNames) {
    // Each host has at least one label that is not a number, and one is enough to make the whole a
    // name. In "10.0.0.1." and "1..2" it is the empty label, after the last dot or between the two
    // dots.
    for (const std::string host : {"1.example", "x.123", "123abc", "a-1", "10.0.0.1.", "1..2"}) {
        const Result<Url> parsed = parseUrl("http://" + host + "/");
        ASSERT_TRUE(parsed) << host;
        EXPECT_EQ(parsed->host, host);
    }
}

// --- Resolving a Location ----------------------------------------------------

struct ResolveCase {
    // May be empty, which refers to the base document itself.
    std::string reference;
    std::string target;
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

// The examples of RFC 3986 section 5.4, against its base URL.
TEST_P(ResolveTest, FollowsTheReferenceResolutionOfTheGenericSyntax) {
    // The base has a path of several segments and a query but no fragment, so a row shows which of
    // them survive. The ";p" is an ordinary part of the last segment and is dropped with it: "g"
    // gives "/b/c/g".
    const Result<Url> base = parseUrl("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    const Result<Url> reference = parseUrlReference(GetParam().reference);
    ASSERT_TRUE(reference) << GetParam().reference;
    // Comparing the rebuilt text puts urlText() under test together with the resolution.
    EXPECT_EQ(urlText(resolveUrlReference(*base, *reference)), GetParam().target);
}

// Without a name function the tests are numbered by position, so a row added in the middle renames
// those after it.
INSTANTIATE_TEST_SUITE_P(
    Rfc3986Examples, ResolveTest,
    ::testing::Values(
        ResolveCase{"g:h", "g:h"}, ResolveCase{"g", "http://a/b/c/g"},
        ResolveCase{"./g", "http://a/b/c/g"}, ResolveCase{"g/", "http://a/b/c/g/"},
        ResolveCase{"/g", "http://a/g"}, ResolveCase{"//g", "http://g"},
        ResolveCase{"?y", "http://a/b/c/d;p?y"}, ResolveCase{"g?y", "http://a/b/c/g?y"},
        ResolveCase{"#s", "http://a/b/c/d;p?q#s"}, ResolveCase{"g#s", "http://a/b/c/g#s"},
        ResolveCase{";x", "http://a/b/c/;x"}, ResolveCase{"", "http://a/b/c/d;p?q"},
        ResolveCase{".", "http://a/b/c/"}, ResolveCase{"..", "http://a/b/"},
        ResolveCase{"../g", "http://a/b/g"}, ResolveCase{"../..", "http://a/"},
        ResolveCase{"../../../g", "http://a/g"}, ResolveCase{"/./g", "http://a/g"},
        ResolveCase{"/../g", "http://a/g"}, ResolveCase{"g.", "http://a/b/c/g."},
        ResolveCase{"..g", "http://a/b/c/..g"}, ResolveCase{"./../g", "http://a/b/g"},
        ResolveCase{"g/./h", "http://a/b/c/g/h"}, ResolveCase{"g/../h", "http://a/b/c/h"},
        ResolveCase{"g;x=1/../y", "http://a/b/c/y"}, ResolveCase{"g?y/./x", "http://a/b/c/g?y/./x"},
        ResolveCase{"http://B:8080/x/../y", "http://B:8080/y"}));

// Removing the dot segments of "/.//evil/x" leaves "//evil/x". Written after "http:", that would
// read as the host "evil" with the path "/x", so the resolved path has to keep its "/." in front.
TEST(ResolveTest, PathWithoutHostNeverTurnsIntoAHost) {
    const Result<Url> base = parseUrl("http://a/b");
    const Result<Url> reference = parseUrlReference("http:/.//evil/x");
    ASSERT_TRUE(base && reference);
    const Url target = resolveUrlReference(*base, *reference);
    EXPECT_EQ(urlText(target), "http:/.//evil/x");
    EXPECT_FALSE(target.hasAuthority);
    // If the text did not parse, value_or() supplies an empty Url, which differs from target, so
    // the check fails without touching a missing value.
    EXPECT_EQ(parseUrl(urlText(target)).value_or(Url{}), target);
}

TEST(ResolveTest, ReferencesThatDoNotParseAreRefused) {
    // The texts fail at different places: "1a:b" has no valid scheme, as that must start with a
    // letter, and so is a relative path with a colon in its first segment; "//h:x/" has a bad
    // port; "/a b" holds a blank; the last one has a scheme and fails in parseUrl().
    for (const std::string reference : {"1a:b", "//h:x/", "/a b", "http://[::1"}) {
        EXPECT_FALSE(parseUrlReference(reference)) << reference;
    }
}

// --- Where a user-info password sits -------------------------------------------

struct PasswordCase {
    const char* name;
    std::string text;
    // An empty string expects a span of size 0, as for "admin:@"; std::nullopt expects no span.
    std::optional<std::string> password;
};

class PasswordSpanTest : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordSpanTest, CoversThePasswordHoweverTheTextIsWritten) {
    const PasswordCase& c = GetParam();
    const std::optional<TextSpan> span = userInfoPasswordSpan(c.text);
    if (!c.password) {
        EXPECT_FALSE(span) << c.text.substr(span->offset, span->size);
        return;
    }
    ASSERT_TRUE(span);
    // The span is checked through the text it cuts out, so a row needs no counted offsets.
    EXPECT_EQ(c.text.substr(span->offset, span->size), *c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PasswordSpanTest,
    ::testing::Values(PasswordCase{"Parsed", "https://admin:s3cret@sm:8443/x", "s3cret"},
                      PasswordCase{"ColonInPassword", "https://admin:a:b@sm/", "a:b"},
                      PasswordCase{"EmptyPassword", "https://admin:@sm/", ""},
                      PasswordCase{"UserOnly", "https://admin@sm/", std::nullopt},
                      PasswordCase{"AtInThePath", "https://sm/a:b@c", std::nullopt},
                      PasswordCase{"NoUserInfo", "https://sm:8443/", std::nullopt},
                      PasswordCase{"OneSlash", "http:/admin:s3cret@127.0.0.1:8/x", "s3cret"},
                      PasswordCase{"ThreeSlashes", "http:///admin:s3cret@127.0.0.1:8", "s3cret"},
                      PasswordCase{"NoSlash", "http:admin:s3cret@h", "s3cret"},
                      PasswordCase{"AtInPassword", "https://admin:p@ss@sm/x", "p@ss"},
                      PasswordCase{"SlashInPassword", "https://admin:p/ss@sm/x", "p/ss"},
                      PasswordCase{"BadPort", "http://admin:pw@h:abc/x", "pw"},
                      PasswordCase{"NoScheme", "//admin:pw@h", "pw"},
                      PasswordCase{"NoAt", "http://h:abc/x", std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace

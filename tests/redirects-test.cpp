#include "client/redirects.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct LocationCase {
    const char* name;
    std::string location;
    std::string target;
};

class ResolveLocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(ResolveLocationTest, ResolvesAgainstTheRequestUrl) {
    const LocationCase& c = GetParam();
    const Result<std::string> target =
        resolveLocation("http://sm.example:8080/api/v1/accounts/failover?x=1", c.location);
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(*target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ResolveLocationTest,
    ::testing::Values(
        LocationCase{"AbsolutePath", "/api/v2/accounts", "http://sm.example:8080/api/v2/accounts"},
        LocationCase{"RelativePath", "status", "http://sm.example:8080/api/v1/accounts/status"},
        LocationCase{"DotSegments", "../tokens", "http://sm.example:8080/api/v1/tokens"},
        LocationCase{"QueryOnly", "?page=2",
                     "http://sm.example:8080/api/v1/accounts/failover?page=2"},
        LocationCase{"SchemeRelative", "//mirror.example/api", "http://mirror.example/api"},
        LocationCase{"AbsoluteUrl", "https://other.example/login", "https://other.example/login"},
        LocationCase{"SchemeChangeSameHost", "https://sm.example:8443/api",
                     "https://sm.example:8443/api"},
        // Blanks and bytes above 0x7F, which some front ends write unencoded,
        // are percent-encoded; nothing else is.
        LocationCase{"Blank", "/a b?q=x y", "http://sm.example:8080/a%20b?q=x%20y"},
        LocationCase{"RawUtf8", "/caf\xC3\xA9/?n=\xE2\x82\xAC",
                     "http://sm.example:8080/caf%C3%A9/?n=%E2%82%AC"},
        LocationCase{"EscapesStay", "/a%20b?x=%C3%A9&y=+",
                     "http://sm.example:8080/a%20b?x=%C3%A9&y=+"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ResolveLocationTest, TargetThatDoesNotParseIsNamedWithoutItsPassword) {
    for (const std::string location :
         {"http://[::1", "/a<b", "/a\tb", "http://h:99999/", "http://user:secret@h:99999/"}) {
        const Result<std::string> target = resolveLocation("http://sm.example/api", location);
        ASSERT_FALSE(target) << location;
        EXPECT_TRUE(target.error().message().starts_with("the redirect target \""))
            << target.error().message();
        EXPECT_EQ(target.error().message().find("secret"), std::string::npos)
            << target.error().message();
    }
}

// --- The request that follows ------------------------------------------------

constexpr const char* kBody = "{\"a\":1}";

HttpRequest previousRequest(const std::string& method, bool withBody) {
    HttpRequest req;
    req.method = method;
    req.url = "https://sm.example/api/accounts";
    req.setHeader("Authorization", "Bearer t");
    req.setHeader("Content-Type", "application/json");
    req.setHeader("Accept-Encoding", "gzip, identity");
    if (withBody) {
        req.body = kBody;
    }
    return req;
}

HttpResponse redirect(int status, const std::string& location) {
    HttpResponse resp;
    resp.status = status;
    if (!location.empty()) {
        resp.headers.emplace_back("Location", location);
    }
    return resp;
}

struct MethodCase {
    const char* name;
    int status;
    std::string method;
    bool withBody;
    std::optional<std::string> nextMethod;  // nullopt: not followed
    bool nextHasBody = false;
};

class RedirectMethodTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(RedirectMethodTest, MethodAndBodyFollowTheStatus) {
    const MethodCase& c = GetParam();
    const HttpRequest prev = previousRequest(c.method, c.withBody);
    const Result<std::optional<HttpRequest>> next =
        redirectedRequest(prev, redirect(c.status, "/landing"));
    ASSERT_TRUE(next) << next.error().message();
    if (!c.nextMethod) {
        EXPECT_FALSE(*next);
        return;
    }
    ASSERT_TRUE(*next);
    const HttpRequest& req = **next;
    EXPECT_EQ(req.url, "https://sm.example/landing");
    EXPECT_EQ(req.method, *c.nextMethod);
    EXPECT_EQ(req.body, c.nextHasBody ? std::optional<std::string>(kBody) : std::nullopt);
    EXPECT_EQ(req.headers, prev.headers);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RedirectMethodTest,
    ::testing::Values(MethodCase{"OkIsNotFollowed", 200, "POST", true, std::nullopt},
                      MethodCase{"MultipleChoicesIsNotFollowed", 300, "GET", false, std::nullopt},
                      MethodCase{"NotModifiedIsNotFollowed", 304, "GET", false, std::nullopt},
                      MethodCase{"MovedPostBecomesGet", 301, "POST", true, "GET"},
                      MethodCase{"FoundPostBecomesGet", 302, "POST", true, "GET"},
                      MethodCase{"MovedPutStaysPutWithoutBody", 301, "PUT", true, "PUT"},
                      MethodCase{"FoundGetStaysGet", 302, "GET", false, "GET"},
                      MethodCase{"SeeOtherPutBecomesGet", 303, "PUT", true, "GET"},
                      MethodCase{"SeeOtherDeleteBecomesGet", 303, "DELETE", false, "GET"},
                      MethodCase{"SeeOtherHeadStaysHead", 303, "HEAD", false, "HEAD"},
                      MethodCase{"TemporaryPostKeepsBody", 307, "POST", true, "POST", true},
                      MethodCase{"PermanentPutKeepsBody", 308, "PUT", true, "PUT", true},
                      MethodCase{"TemporaryDeleteWithoutBody", 307, "DELETE", false, "DELETE"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(RedirectTest, RedirectWithoutLocationIsNotFollowed) {
    for (int status : {301, 302, 303, 307, 308}) {
        const Result<std::optional<HttpRequest>> next =
            redirectedRequest(previousRequest("GET", false), redirect(status, ""));
        ASSERT_TRUE(next) << status;
        EXPECT_FALSE(*next) << status;
    }
}

TEST(RedirectTest, LocationIsFoundInAnyLetterCase) {
    HttpResponse resp;
    resp.status = 302;
    resp.headers.emplace_back("LOCATION", "/landing");
    const Result<std::optional<HttpRequest>> next =
        redirectedRequest(previousRequest("GET", false), resp);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->url, "https://sm.example/landing");
}

TEST(RedirectTest, TargetThatDoesNotParseIsAnError) {
    const Result<std::optional<HttpRequest>> next =
        redirectedRequest(previousRequest("GET", false), redirect(302, "http://[::1"));
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().message().starts_with("the redirect target \"http://[::1\""))
        << next.error().message();
}

TEST(RedirectTest, FromHttpsToHttpIsNotFollowed) {
    for (const int status : {301, 302, 303, 307, 308}) {
        for (const std::string location :
             {"http://sm.example/x", "HTTP://user:secret@sm.example:80/x", "http:/x"}) {
            const Result<std::optional<HttpRequest>> next =
                redirectedRequest(previousRequest("POST", true), redirect(status, location));
            ASSERT_FALSE(next) << status << " " << location;
            EXPECT_TRUE(next.error().message().starts_with("the redirect to \""))
                << next.error().message();
            EXPECT_TRUE(next.error().message().ends_with(": it leaves https for plain http"))
                << next.error().message();
            EXPECT_EQ(next.error().message().find("secret"), std::string::npos)
                << next.error().message();
        }
    }
}

TEST(RedirectTest, FromHttpToHttpsKeepsTheAuthorizationOfTheSameHost) {
    HttpRequest prev = previousRequest("GET", false);
    prev.url = "http://sm.example/api/accounts";
    const Result<std::optional<HttpRequest>> next =
        redirectedRequest(prev, redirect(307, "https://sm.example/x"));
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->url, "https://sm.example/x");
    EXPECT_EQ((*next)->headers, prev.headers);
}

struct HostCase {
    const char* name;
    std::string location;
    bool keepsAuthorization;
};

class RedirectHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(RedirectHostTest, AuthorizationStaysOnlyWithTheHostAndItsSubdomains) {
    const HostCase& c = GetParam();
    const HttpRequest prev = previousRequest("GET", false);
    const Result<std::optional<HttpRequest>> next =
        redirectedRequest(prev, redirect(307, c.location));
    ASSERT_TRUE(next && *next);
    HeaderFields expected = prev.headers;
    if (!c.keepsAuthorization) {
        std::erase_if(expected, [](const auto& field) { return field.first == "Authorization"; });
    }
    EXPECT_EQ((*next)->headers, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RedirectHostTest,
    ::testing::Values(HostCase{"Relative", "/elsewhere", true},
                      HostCase{"OtherPort", "https://sm.example:8443/x", true},
                      HostCase{"OtherLetterCase", "https://SM.Example/x", true},
                      HostCase{"Subdomain", "https://eu.sm.example/x", true},
                      HostCase{"ParentDomain", "https://example/x", false},
                      HostCase{"SameEnding", "https://evil-sm.example/x", false},
                      HostCase{"LongerName", "https://sm.example.evil/x", false},
                      HostCase{"Address", "https://10.0.0.1/x", false},
                      HostCase{"NoHost", "https:///sm.example/x", false}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace

/*
 * Runs the HTTP client against local servers and checks both ends of a call: what reached the
 * server, and which response, error, waits and trace lines the caller got. A test sets up answers,
 * builds a request with makeRequest, passes it through send and then reads the recorded requests.
 * The simulated server answers by path from scripts and defaults, while RawHttpServer serves fixed
 * bytes and shows the exact bytes it received. The settings object belongs to the fixture or the
 * test, collects the retry waits and has to be adjusted before send.
 */
#include "client/http-transport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "sim/mock-storage-manager.h"
#include "tests/test-support/client-harness.h"
#include "tests/test-support/test-ca.h"

namespace {

using sim::ScriptedAnswer;

constexpr const char* kPath = "/probe";

// A body left out stays nullopt rather than becoming an empty string, so a request without a body
// remains distinct from one whose body is empty.
HttpRequest makeRequest(std::string method, std::string url,
                        std::optional<std::string> body = std::nullopt) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.body = std::move(body);
    return req;
}

// The client is a temporary that is gone when this returns, so the response must own whatever is
// needed to read its body afterwards, as the callers of readHttpResponse do. A new client per
// request also keeps one call's client state out of the next.
Result<HttpResponse> send(HttpRequest req, const HttpSettings& http) {
    return newPerCallClient(http).Do(std::move(req));
}

class TransportTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    void SetUp() override { ASSERT_TRUE(sim_.start()); }

    std::string url(const std::string& path = kPath) const { return sim_.baseUrl() + path; }

    // gtest builds a new fixture object for each test, so recorded waits and requests start out
    // empty and changed settings do not leak into the next test.
    ClientTestSettings settings_;
    sim::MockStorageManager sim_;
};

// --- Authorization by AuthType ---------------------------------------------

struct AuthCase {
    const char* name;
    Auth authType;
    std::string login, password, token;
    std::optional<std::string> wire;  // Authorization as received; nullopt: none
};

// The parameter comes in through WithParamInterface instead of TestWithParam, because
// TransportTest already derives from ::testing::Test and a second copy of that base would be
// ambiguous.
class AuthTypeTest : public TransportTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthTypeTest, SendsTheAuthorizationOfItsType) {
    const AuthCase& c = GetParam();
    sim_.setDefault(kPath, {.status = 200, .body = "{}"});
    HttpRequest req = makeRequest("GET", url());
    httpSetAuth(req, {.Url = url(),
                      .Token = c.token,
                      .AuthType = c.authType,
                      .Login = c.login,
                      .Password = c.password});
    ASSERT_TRUE(send(std::move(req), settings_.http()));
    const auto recorded = sim_.requestsTo(kPath);
    ASSERT_EQ(recorded.size(), 1u);
    // Presence is checked apart from the value, because a missing field and an empty one are
    // different outcomes. Types 3 and -1 must send no Authorization at all, although their rows
    // fill in login, password and token.
    if (c.wire) {
        EXPECT_EQ(recorded[0].header("Authorization"), *c.wire);
        EXPECT_TRUE(recorded[0].hasHeader("Authorization"));
    } else {
        EXPECT_FALSE(recorded[0].hasHeader("Authorization"));
    }
}

// Login and password are joined by a colon before encoding. The password may hold colons itself,
// since a receiver splits at the first one. A token gets no scheme added: "abc" arrives as "abc",
// and just the leading blank of " abc" is lost.
INSTANTIATE_TEST_SUITE_P(
    Types, AuthTypeTest,
    ::testing::Values(
        // base64("user:pa:ss word") and base64("user:") (RFC 7617, unescaped).
        AuthCase{"Password", AuthPassword, "user", "pa:ss word", "", "Basic dXNlcjpwYTpzcyB3b3Jk"},
        AuthCase{"ClientSecret", AuthClientSecret, "user", "pa:ss word", "",
                 "Basic dXNlcjpwYTpzcyB3b3Jk"},
        AuthCase{"EmptyPassword", AuthPassword, "user", "", "", "Basic dXNlcjo="},
        AuthCase{"TokenUnchanged", AuthToken, "u", "p", "Bearer abc.def", "Bearer abc.def"},
        AuthCase{"TokenWithoutScheme", AuthToken, "", "", "abc", "abc"},
        AuthCase{"TokenLeadingBlank", AuthToken, "", "", " abc", "abc"},
        AuthCase{"TypeThree", 3, "user", "pw", "t", std::nullopt},
        AuthCase{"Negative", -1, "user", "pw", "t", std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

// --- What goes on the wire ---------------------------------------------------

TEST_F(TransportTest, PostCarriesExactlyItsFieldsAndAnExactContentLength) {
    sim_.setDefault(kPath, {.status = 200, .body = "{}"});
    // Past libcurl's threshold for Expect: 100-continue.
    const std::string body(5000, 'x');
    HttpRequest req = makeRequest("POST", url(), body);
    req.setHeader("content-type", "application/json; charset=utf-8");
    ASSERT_TRUE(send(std::move(req), settings_.http()));
    const auto recorded = sim_.requestsTo(kPath);
    ASSERT_EQ(recorded.size(), 1u);
    // The complete list of names is compared, so a field that libcurl adds on its own, such as
    // Accept or Expect, fails the test.
    EXPECT_EQ(headerNames(recorded[0]),
              (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
    EXPECT_EQ(recorded[0].header("Content-Length"), "5000");
    EXPECT_EQ(recorded[0].body, body);
    // With position 0, rfind can match at the start and nowhere else, which leaves the version
    // after the slash open.
    EXPECT_EQ(recorded[0].header("User-Agent").rfind("libcurl/", 0), 0u);
}

TEST_F(TransportTest, BlanksAroundValuesAreDroppedOnTheWire) {
    // The raw server is needed because the exact bytes matter here. A header parser normally
    // strips the blanks around a value and would hide whether they were sent.
    RawHttpServer raw({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    HttpRequest req = makeRequest("GET", raw.url("/x"));
    req.setHeader("Authorization", " \tBearer abc \t");
    req.setHeader("X-Empty", "   ");
    ASSERT_TRUE(send(std::move(req), settings_.http()));
    ASSERT_EQ(raw.requests().size(), 1u);
    const std::string wire = raw.requests()[0];
    EXPECT_NE(wire.find("\r\nAuthorization: Bearer abc\r\n"), std::string::npos) << wire;
    // A value of nothing but blanks is trimmed to an empty one, and the field still goes out.
    // libcurl takes a header given as "Name:" as an order to leave it out and wants "Name;" to
    // send it empty, so an empty value cannot be handed over like the others.
    EXPECT_NE(wire.find("\r\nX-Empty:\r\n"), std::string::npos) << wire;
    // libcurl sends an Accept field of its own unless it is told not to.
    EXPECT_EQ(wire.find("Accept:"), std::string::npos) << wire;
    EXPECT_TRUE(wire.starts_with("GET /x HTTP/1.1\r\n")) << wire;

    // An empty token still counts as a token: with AuthToken the field is sent without a value,
    // whereas an unknown auth type sends no field. The one answer given to the raw server serves
    // this second request as well.
    HttpRequest emptyToken = makeRequest("GET", raw.url("/y"));
    httpSetAuth(
        emptyToken,
        {.Url = raw.url("/y"), .Token = "", .AuthType = AuthToken, .Login = "", .Password = ""});
    ASSERT_TRUE(send(std::move(emptyToken), settings_.http()));
    ASSERT_EQ(raw.requests().size(), 2u);
    EXPECT_NE(raw.requests()[1].find("\r\nAuthorization:\r\n"), std::string::npos)
        << raw.requests()[1];
}

struct HeaderValueCase {
    const char* name;
    std::string value;
    std::optional<std::string> line;  // the field as written; nullopt: refused
};

class HeaderValueTest : public TransportTest,
                        public ::testing::WithParamInterface<HeaderValueCase> {};

TEST_P(HeaderValueTest, TabsInsideAreKeptOtherControlCharactersRefused) {
    const HeaderValueCase& c = GetParam();
    RawHttpServer raw({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    HttpRequest req = makeRequest("GET", raw.url("/x"));
    req.setHeader("Authorization", c.value);
    const Result<HttpResponse> resp = send(std::move(req), settings_.http());
    if (!c.line) {
        ASSERT_FALSE(resp);
        // The refusal has to come before anything is written, otherwise the server would have
        // recorded a request.
        EXPECT_TRUE(raw.requests().empty());
        return;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    ASSERT_EQ(raw.requests().size(), 1u);
    // The line ends on both sides make this match a whole field, so a blank left over before or
    // after the value fails the test.
    EXPECT_NE(raw.requests()[0].find("\r\n" + *c.line + "\r\n"), std::string::npos)
        << raw.requests()[0];
}

// In TabsAndBlanksAround the leading tab and blank and the trailing blank and tab go, while both
// inner tabs stay. The Nul row gives its length, 8 bytes for "Bearer a" plus the zero byte and
// "b", because the bare literal would stop at the zero byte and look like a valid value.
INSTANTIATE_TEST_SUITE_P(
    Values, HeaderValueTest,
    ::testing::Values(HeaderValueCase{"TabInside", "Be\tarer abc", "Authorization: Be\tarer abc"},
                      HeaderValueCase{"TabsAndBlanksAround", "\t Be\tarer\t abc \t",
                                      "Authorization: Be\tarer\t abc"},
                      HeaderValueCase{"LineFeed", "Bearer a\nb", std::nullopt},
                      HeaderValueCase{"CarriageReturn", "Bearer a\rb", std::nullopt},
                      HeaderValueCase{"Nul", std::string("Bearer a\0b", 10), std::nullopt},
                      HeaderValueCase{"VerticalTab", "Bearer a\vb", std::nullopt},
                      HeaderValueCase{"Delete", "Bearer a\x7f", std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(TransportTest, ControlCharacterInAValueIsRefusedBeforeSending) {
    sim_.setDefault(kPath, {.status = 200, .body = "{}"});
    settings_.trace(true);
    HttpRequest req = makeRequest("POST", url(), "{}");
    req.setHeader("Authorization", "Bearer x\r\nX-Injected: yes");
    testing::internal::CaptureStderr();
    const Result<HttpResponse> resp = send(std::move(req), settings_.http());
    // The capture ends before the first assertion. A failing ASSERT returns at once and would
    // otherwise leave the capture open for the next test.
    const std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(sim_.requests().empty());
    // A refused value runs through the same attempts as a transport error, so it is reported four
    // times although nothing changes between them.
    EXPECT_EQ(countLinesStartingWith(trace, "HTTP request error: "), 4);
    // The message names the field but must not repeat its value, which for Authorization is a
    // credential. The trace is held to the same rule.
    EXPECT_NE(resp.error().message().find("\"Authorization\""), std::string::npos);
    EXPECT_EQ(resp.error().message().find("Injected"), std::string::npos);
    EXPECT_EQ(trace.find("Injected"), std::string::npos);
}

TEST_F(TransportTest, ProxySettingsOfTheEnvironmentAreIgnored) {
    sim_.setDefault(kPath, {.status = 200, .body = "{}"});
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
    // Nothing listens on the closed port, so following a proxy variable that applies to this URL
    // would make the call fail. Both spellings are set because programs differ in which one they
    // read.
    setenv("http_proxy", proxy.c_str(), 1);
    setenv("HTTP_PROXY", proxy.c_str(), 1);
    setenv("ALL_PROXY", proxy.c_str(), 1);
    const Result<HttpResponse> resp = send(makeRequest("GET", url()), settings_.http());
    // The variables are removed before the assertions, because an ASSERT that fails leaves the
    // function and would pass them on to later tests in this process.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("ALL_PROXY");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(sim_.requestsTo(kPath).size(), 1u);
}

TEST_F(TransportTest, EveryCallUsesAConnectionOfItsOwn) {
    sim_.setDefault(kPath, {.status = 200, .body = "{}"});
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send(makeRequest(i % 2 ? "POST" : "GET", url(), "{}"), settings_.http()));
    }
    // A connection kept open and used again would show here as a count below three. The calls
    // share one settings object, so that object must not bring about reuse either.
    EXPECT_EQ(sim_.connectionCount(), 3);
}

TEST_F(TransportTest, ReasonPhraseIsKeptAsReceived) {
    sim_.setDefault(kPath, {.status = 401, .reason = "Not Welcome Here", .body = "{}"});
    const Result<HttpResponse> resp = send(makeRequest("GET", url()), settings_.http());
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 401);
    // The phrase comes from the status line and is not looked up by code, which would give
    // "Unauthorized" for 401.
    EXPECT_EQ(resp->statusText, "401 Not Welcome Here");
}

// --- The retry rule ----------------------------------------------------------

struct RetryCase {
    const char* name;
    // The answers in order, one for each attempt the row expects.
    std::vector<int> statuses;
    int finalStatus;
    // Seconds, in the order waited. An empty list means that the first answer was final.
    std::vector<long> waits;
    int attempts;
};

class RetryTest : public TransportTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, RetriesOnly500And503WithDoublingWaits) {
    const RetryCase& c = GetParam();
    std::vector<ScriptedAnswer> answers;
    for (int status : c.statuses) {
        answers.push_back({.status = status, .body = "{\"n\":" + std::to_string(status) + "}"});
    }
    sim_.script(kPath, answers);
    // The default takes over once the script is used up. No row expects 599, so one attempt too
    // many changes the final status and is noticed.
    sim_.setDefault(kPath, {.status = 599, .body = "{}"});
    settings_.trace(true);
    testing::internal::CaptureStderr();
    const Result<HttpResponse> resp = send(makeRequest("GET", url()), settings_.http());
    const std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.finalStatus);
    EXPECT_EQ(settings_.waitsInSeconds(), c.waits);
    EXPECT_EQ(static_cast<int>(sim_.requestsTo(kPath).size()), c.attempts);
    // The whole trace is compared, so an extra line fails too. Each wait stands for two lines:
    // {500, 503, 201} gives status 500, retry in 1, status 503, retry in 2, and nothing for the
    // final 201. A 502 leaves the trace empty.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
        expected.push_back("HTTP error returned: " + url() + " status " +
                           std::to_string(c.statuses[i]));
        expected.push_back("Retrying in " + std::to_string(c.waits[i]) + " ");
    }
    EXPECT_EQ(lines(trace), expected);
}

// The wait starts at 1 second and doubles with each failure. In FourServerErrors the fourth
// failure is still followed by a wait of 8 seconds although no fifth attempt comes, which is why
// that row has as many waits as attempts.
INSTANTIATE_TEST_SUITE_P(
    Statuses, RetryTest,
    ::testing::Values(RetryCase{"ThreeUnavailable", {503, 503, 503, 200}, 200, {1, 2, 4}, 4},
                      RetryCase{"FourServerErrors", {500, 500, 500, 500}, 500, {1, 2, 4, 8}, 4},
                      RetryCase{"Mixed", {500, 503, 201}, 201, {1, 2}, 3},
                      RetryCase{"BadGateway", {502}, 502, {}, 1},
                      RetryCase{"GatewayTimeout", {504}, 504, {}, 1},
                      RetryCase{"TooManyRequests", {429}, 429, {}, 1}),
    [](const auto& param) { return std::string(param.param.name); });

// An answer that is retried or redirected is dropped on its head: its body,
// which here never ends, is not waited for and its connection is closed
// before the wait. Waiting for it would use up the time limit and fail the call.
struct DiscardCase {
    const char* name;
    std::string head;  // the first answer's head; its body stalls
    std::vector<long> waits;
};

class DiscardedBodyTest : public TransportTest,
                          public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(DiscardedBodyTest, IsNotReadAndItsConnectionIsClosed) {
    const DiscardCase& c = GetParam();
    settings_.http().timeLimit = std::chrono::seconds(2);
    // The first answer promises 1000 bytes and delivers the 11 of {"partial":, so reading it to
    // its end would run into the limit of two seconds. The second answer serves the retry or the
    // redirected request.
    RawHttpServer raw({c.head + "Content-Length: 1000\r\n\r\n{\"partial\":",
                       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"n\":1}"},
                      true);
    std::vector<bool> closedAtWait;
    // This hook runs in place of the wait between attempts, which makes it the point where the
    // first connection must already be closed. It adds one entry per wait, so the vector's size
    // also counts the waits. It refers to locals of this test and must not be called after the
    // test body ends.
    settings_.http().sleep = [&](std::chrono::milliseconds) {
        closedAtWait.push_back(raw.peerClosed(0, std::chrono::seconds(3)));
    };
    const Result<HttpResponse> resp =
        send(makeRequest("POST", raw.url("/x"), "{}"), settings_.http());
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    // The "?" stands for a read error and matches none of the bodies expected in these tests.
    EXPECT_EQ(readHttpResponse(*resp).value_or("?"), "{\"n\":1}");
    // The redirect rows expect no wait, so for them this compares two empty vectors and the next
    // check is the one that shows the connection closed.
    EXPECT_EQ(closedAtWait, std::vector<bool>(c.waits.size(), true));
    EXPECT_TRUE(raw.peerClosed(0, std::chrono::seconds(3)));
    EXPECT_EQ(raw.requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DiscardedBodyTest,
    ::testing::Values(DiscardCase{"Unavailable", "HTTP/1.1 503 Service Unavailable\r\n", {1}},
                      DiscardCase{"InternalError", "HTTP/1.1 500 Internal Server Error\r\n", {1}},
                      DiscardCase{"Found", "HTTP/1.1 302 Found\r\nLocation: /next\r\n", {}},
                      DiscardCase{"TemporaryRedirect",
                                  "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\n",
                                  {}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(TransportTest, TheLastServerErrorIsReturnedWithItsBody) {
    // Four attempts use up the script. The first three answers are dropped for a retry, and the
    // fourth is handed to the caller with its body still readable, although its status is an
    // error.
    sim_.script(kPath, {{.status = 500, .body = "a"},
                        {.status = 500, .body = "b"},
                        {.status = 500, .body = "c"},
                        {.status = 500, .body = "last"}});
    const Result<HttpResponse> resp = send(makeRequest("GET", url()), settings_.http());
    ASSERT_TRUE(resp);
    EXPECT_EQ(readHttpResponse(*resp).value_or("?"), "last");
}

TEST_F(TransportTest, RetriedPostSendsTheSameBodyAgain) {
    sim_.script(kPath, {{.status = 503, .body = "{}"}, {.status = 200, .body = "{}"}});
    ASSERT_TRUE(send(makeRequest("POST", url(), "{\"account_ids\":[\"a\"]}"), settings_.http()));
    const auto recorded = sim_.requestsTo(kPath);
    ASSERT_EQ(recorded.size(), 2u);
    // An attempt must not use up or move away the body, or the second one would go out empty. The
    // length 21 counts the bytes of {"account_ids":["a"]} without the backslashes of the literal.
    for (const auto& r : recorded) {
        EXPECT_EQ(r.body, "{\"account_ids\":[\"a\"]}");
        EXPECT_EQ(r.header("Content-Length"), "21");
    }
}

// What an observer of the calls hears, one line per report.
class CallRecorder final : public CallObserver {
  public:
    // Kept in order of arrival, so a test can check the sequence of the reports as well as their
    // text.
    std::vector<std::string> reports;

    void callStarted(std::chrono::milliseconds limit) override {
        reports.push_back(fmt::format("started, {} ms", limit.count()));
    }
    void callEnded() override { reports.emplace_back("ended"); }
    void attemptFailed(std::string_view call, int attempt, int attempts, std::string_view cause,
                       std::chrono::seconds wait) override {
        // A transport error is libcurl's own text: only that there was one.
        const std::string_view shown = cause.starts_with("status ") ? cause : "transport error";
        reports.push_back(fmt::format("{}: {} of {} failed ({}), {} s", call, attempt, attempts,
                                      shown, wait.count()));
    }
    void retryWaitOver() override { reports.emplace_back("wait over"); }
    void replyLost() override { reports.emplace_back("reply lost"); }
};

TEST_F(TransportTest, AnObserverHearsOfTheCallItsRetriesAndALostReply) {
    // The three attempts meet a 503, a connection dropped without an answer and a success, which
    // covers both causes of a retry in one call.
    sim_.script(
        kPath,
        {{.status = 503, .body = "{}"}, {.dropConnection = true}, {.status = 200, .body = "{}"}});
    CallRecorder recorder;
    // The settings hold a plain pointer and do not own the recorder, so it has to live until send
    // has returned.
    settings_.http().observer = &recorder;
    settings_.http().timeLimit = std::chrono::seconds(20);
    ASSERT_TRUE(send(makeRequest("POST", url() + "?q=1", "{}"), settings_.http()));
    // The lost reply is reported before the failed attempt it belongs to, and "ended" comes once
    // for the whole call, not per attempt. The reports show the path without the query ?q=1.
    EXPECT_EQ(recorder.reports,
              (std::vector<std::string>{
                  "started, 20000 ms", "POST /probe: 1 of 4 failed (status 503), 1 s", "wait over",
                  "reply lost", "POST /probe: 2 of 4 failed (transport error), 2 s", "wait over",
                  "ended"}));
}

TEST_F(TransportTest, RefusedConnectionIsTriedFourTimes) {
    settings_.trace(true);
    const std::string target = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
    testing::internal::CaptureStderr();
    const Result<HttpResponse> resp = send(makeRequest("POST", target, "{}"), settings_.http());
    const std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(resp);
    EXPECT_EQ(countLinesStartingWith(trace, "HTTP request error: "), 4);
    // There are as many waits as attempts, since the last failure is followed by one too.
    EXPECT_EQ(countLinesStartingWith(trace, "Retrying in "), 4);
    EXPECT_EQ(settings_.waitsInSeconds(), (std::vector<long>{1, 2, 4, 8}));
    // Error messages write the method as "Post", unlike the POST on the wire, and quote the full
    // URL.
    EXPECT_TRUE(resp.error().message().starts_with("Post \"" + target + "\": "))
        << resp.error().message();
    // Callers tell a call that ran out of time by this error, so a refused connection must not
    // carry it.
    EXPECT_FALSE(resp.error().is(errTimeLimit()));
}

TEST_F(TransportTest, UrlsThatCannotBeUsedFailEveryAttemptWithoutConnecting) {
    const std::string port = std::to_string(sim_.port());
    // The targets have an unknown scheme, one slash, an empty host, nothing after the slashes, a
    // port without a host, no slashes, and no scheme. Where a port is given it is that of the
    // running server, so a lenient parser that repaired the URL would connect there and be counted
    // below.
    for (const std::string& target : std::vector<std::string>{
             "ftp://127.0.0.1:" + port + "/x", "http:/127.0.0.1:" + port + "/x",
             "http:///127.0.0.1:" + port + "/x", "http://", "http://:" + port + "/x",
             "http:127.0.0.1:" + port, std::string("not a url")}) {
        // New settings for each target keep the waits of one from adding to those of the next.
        ClientTestSettings local;
        const Result<HttpResponse> resp = send(makeRequest("GET", target), local.http());
        ASSERT_FALSE(resp) << target;
        EXPECT_EQ(local.waitsInSeconds(), (std::vector<long>{1, 2, 4, 8})) << target;
        EXPECT_TRUE(resp.error().message().starts_with("Get ")) << resp.error().message();
    }
    EXPECT_EQ(sim_.connectionCount(), 0);
}

TEST_F(TransportTest, LibcurlIsGivenTheUrlAsTheGrammarReadsIt) {
    sim_.setDefault("/a/b", {.status = 200, .body = "{}"});
    // An empty port is the default one; a port with leading zeros is its number.
    const std::string padded = "http://127.0.0.1:000" + std::to_string(sim_.port()) + "/a/b?q";
    ASSERT_TRUE(send(makeRequest("GET", padded), settings_.http()));
    ASSERT_EQ(sim_.requestsTo("/a/b").size(), 1u);
    // requestsTo finds the request by its path alone, while target keeps the query as it was sent.
    EXPECT_EQ(sim_.requestsTo("/a/b")[0].target, "/a/b?q");
}

TEST_F(TransportTest, RequestHeadTooLargeForLibcurlNamesWhatIsTooLarge) {
    RawHttpServer raw({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    HttpRequest token = makeRequest("POST", raw.url("/x"), "{}");
    // The token has 1100 * 1024 = 1126400 bytes, and the 7 of "Bearer " bring the value to the
    // 1126407 named in the message. That is more than 1 MiB, or 1048576 bytes.
    token.setHeader("Authorization", "Bearer " + std::string(1100 * 1024, 't'));
    const Result<HttpResponse> tooLarge = send(std::move(token), settings_.http());
    ASSERT_FALSE(tooLarge);
    EXPECT_NE(tooLarge.error().message().find(
                  "header field \"Authorization\" is too large to send (1126407 bytes)"),
              std::string::npos)
        << tooLarge.error().message().substr(0, 200);
    // The size is the cause, so the message must not send its reader looking for a shortage of
    // memory.
    EXPECT_EQ(tooLarge.error().message().find("memory"), std::string::npos);

    // Here the URL itself is too long. Error messages quote it near their start, so the output on
    // failure is cut to 200 characters instead of printing more than a megabyte.
    const Result<HttpResponse> longUrl =
        send(makeRequest("GET", raw.url("/" + std::string(1100 * 1024, 'p'))), settings_.http());
    ASSERT_FALSE(longUrl);
    EXPECT_NE(longUrl.error().message().find("the URL is too large to send"), std::string::npos)
        << longUrl.error().message().substr(0, 200);
    EXPECT_TRUE(raw.requests().empty());

    // Just under the limit, the request goes out.
    HttpRequest fits = makeRequest("GET", raw.url("/y"));
    // This value has 1000007 bytes, which leaves room below 1 MiB for the request line and the
    // other fields.
    fits.setHeader("Authorization", "Bearer " + std::string(1000 * 1000, 't'));
    const Result<HttpResponse> sent = send(std::move(fits), settings_.http());
    ASSERT_TRUE(sent) << sent.error().message().substr(0, 200);
    EXPECT_EQ(raw.requests().size(), 1u);
}

// --- The time limit ----------------------------------------------------------

TEST_F(TransportTest, TimeLimitCoversEveryAttempt) {
    settings_.http().timeLimit = std::chrono::milliseconds(300);
    // The answer is held back for 2000 ms against a limit of 300 ms, so the first attempt cannot
    // end in time.
    sim_.setDefault(kPath, {.status = 200, .body = "{}", .delayMs = 2000});
    settings_.trace(true);
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    const Result<HttpResponse> resp = send(makeRequest("POST", url(), "{}"), settings_.http());
    const std::string trace = testing::internal::GetCapturedStderr();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().is(errTimeLimit()));
    EXPECT_TRUE(resp.error().message().starts_with("Post \"" + url() + "\": "));
    EXPECT_TRUE(resp.error().message().ends_with("(time limit of 300 ms exceeded)"))
        << resp.error().message();
    EXPECT_EQ(countLinesStartingWith(trace, "HTTP request error: "), 4);
    // Waits are still asked for after the limit has passed. They add up to 15 seconds, so the
    // bound on elapsed time below also shows that the test settings record them without sleeping.
    EXPECT_EQ(settings_.waitsInSeconds(), (std::vector<long>{1, 2, 4, 8}));
    // Attempts after the first fail at once: at most one aborted attempt in
    // all (none when the first connection itself outlasts the limit).
    EXPECT_LE(sim_.requestsTo(kPath).size(), 1u);
    // The bound lies under the server's delay of 2000 ms, so the call cannot have sat out the
    // answer.
    EXPECT_LT(elapsed, std::chrono::milliseconds(1900));
}

TEST_F(TransportTest, ABodyStillArrivingWhenTheLimitPassesIsAReadError) {
    settings_.http().timeLimit = std::chrono::milliseconds(300);
    RawHttpServer raw({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":"}, true);
    const Result<HttpResponse> resp = send(makeRequest("GET", raw.url("/x")), settings_.http());
    // The head arrived in time, so the call succeeds and is not retried. The limit keeps running
    // while the body is read, and its passing therefore surfaces from readHttpResponse and not
    // from send.
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_TRUE(settings_.waitsInSeconds().empty());
    const Result<std::string> body = readHttpResponse(*resp);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is(errTimeLimit()));
}

// --- Redirects ---------------------------------------------------------------

TEST_F(TransportTest, SeeOtherTurnsAPostIntoAGetWithoutBody) {
    sim_.setDefault(kPath, {.status = 303, .headers = {{"Location", "/landing"}}});
    sim_.setDefault("/landing", {.status = 200, .body = "{\"ok\":1}"});
    HttpRequest req = makeRequest("POST", url(), "{\"a\":1}");
    req.setHeader("Authorization", "Bearer t");
    const Result<HttpResponse> resp = send(std::move(req), settings_.http());
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    const auto landed = sim_.requestsTo("/landing");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].method, "GET");
    EXPECT_TRUE(landed[0].body.empty());
    // A request without a body has no Content-Length at all, not one of 0.
    EXPECT_FALSE(landed[0].hasHeader("Content-Length"));
    // The target is on the same host, so the credentials go along even though the method changed.
    EXPECT_EQ(landed[0].header("Authorization"), "Bearer t");
}

TEST_F(TransportTest, TemporaryRedirectRepeatsMethodAndBody) {
    for (int status : {307, 308}) {
        // Drops the requests of the previous status, so the count below covers this one alone.
        sim_.clearRequests();
        // This Location is a full URL, while the test for 303 gives a path that has to be resolved
        // against the request's URL.
        sim_.setDefault(kPath, {.status = status, .headers = {{"Location", url("/again")}}});
        sim_.setDefault("/again", {.status = 200, .body = "{}"});
        ASSERT_TRUE(send(makeRequest("POST", url(), "{\"a\":1}"), settings_.http()));
        const auto landed = sim_.requestsTo("/again");
        ASSERT_EQ(landed.size(), 1u);
        EXPECT_EQ(landed[0].method, "POST");
        EXPECT_EQ(landed[0].body, "{\"a\":1}");
        EXPECT_EQ(landed[0].header("Content-Length"), "7");
    }
}

TEST_F(TransportTest, AuthorizationIsNotCarriedToAnotherHost) {
    // 127.0.0.1 and localhost are the same server under two host names.
    const std::string otherHost = "http://localhost:" + std::to_string(sim_.port()) + "/other";
    // A 307 repeats the request with its method and body, so Authorization can be missing at the
    // target because of the new host and not because the request was turned into a GET.
    sim_.script(kPath, {{.status = 307, .headers = {{"Location", otherHost}}}});
    sim_.setDefault("/other", {.status = 200, .body = "{}"});
    HttpRequest req = makeRequest("POST", url(), "{}");
    req.setHeader("Authorization", "Bearer secret");
    ASSERT_TRUE(send(std::move(req), settings_.http()));
    const auto landed = sim_.requestsTo("/other");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_FALSE(landed[0].hasHeader("Authorization"));
}

TEST_F(TransportTest, RedirectTargetThatDoesNotParseFailsAtOnce) {
    // The first has an IPv6 address without its closing bracket, the second a character that a URL
    // path may not hold, the third a port above 65535.
    for (const std::string location : {"http://[::1", "/a<b", "http://h:99999/"}) {
        ClientTestSettings local;
        sim_.script(kPath, {{.status = 302, .headers = {{"Location", location}}}});
        const Result<HttpResponse> resp = send(makeRequest("GET", url()), local.http());
        ASSERT_FALSE(resp) << location;
        // A target that does not parse ends the call without a wait, unlike a request URL that
        // cannot be used, which goes through four attempts.
        EXPECT_TRUE(local.waitsInSeconds().empty()) << location;
        EXPECT_NE(resp.error().message().find("the redirect target"), std::string::npos)
            << resp.error().message();
    }
    // One connection for each location, made for the answer that redirects.
    EXPECT_EQ(sim_.connectionCount(), 3);
}

TEST_F(TransportTest, RedirectToAUrlWithoutHostConnectsNowhere) {
    // Three slashes leave the host empty, but the URL still parses. The redirect is therefore
    // followed, and the hop fails as a request with its usual four attempts instead of at once.
    const std::string hostless = "http:///127.0.0.1:" + std::to_string(sim_.port()) + "/landing";
    sim_.script(kPath, {{.status = 307, .headers = {{"Location", hostless}}}});
    const Result<HttpResponse> resp = send(makeRequest("GET", url()), settings_.http());
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "Get \"" + hostless + "\": the URL has no host");
    EXPECT_EQ(settings_.waitsInSeconds(), (std::vector<long>{1, 2, 4, 8}));
    // The single connection is that of the first request. Reading the first path segment as the
    // host would have reached this same server and raised the count.
    EXPECT_EQ(sim_.connectionCount(), 1);
}

TEST_F(TransportTest, EachRedirectHopHasItsOwnRetries) {
    sim_.setDefault(kPath, {.status = 302, .headers = {{"Location", "/hop"}}});
    sim_.script("/hop", {{.status = 503, .body = "{}"}, {.status = 200, .body = "{}"}});
    const Result<HttpResponse> resp = send(makeRequest("GET", url()), settings_.http());
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    // The 503 is retried at /hop itself. The starting path is requested once, so a retry repeats
    // the current hop and not the chain that led to it.
    EXPECT_EQ(settings_.waitsInSeconds(), (std::vector<long>{1}));
    EXPECT_EQ(sim_.requestsTo(kPath).size(), 1u);
}

TEST_F(TransportTest, TenRedirectsAreFollowedAndTheEleventhFails) {
    // Each path redirects to the next number. The line after the loop turns /r10 into the end, so
    // a call to /r0 follows exactly ten redirects, the last one from /r9 to /r10.
    for (int hop = 0; hop <= 11; ++hop) {
        sim_.setDefault("/r" + std::to_string(hop),
                        {.status = 302, .headers = {{"Location", "/r" + std::to_string(hop + 1)}}});
    }
    sim_.setDefault("/r10", {.status = 200, .body = "{}"});
    const Result<HttpResponse> ten = send(makeRequest("GET", url("/r0")), settings_.http());
    ASSERT_TRUE(ten) << ten.error().message();
    EXPECT_EQ(ten->status, 200);

    sim_.setDefault("/r10", {.status = 302, .headers = {{"Location", "/r11"}}});
    const Result<HttpResponse> eleven = send(makeRequest("GET", url("/r0")), settings_.http());
    ASSERT_FALSE(eleven);
    // The error names /r10, the last URL requested. Its answer is the eleventh redirect, and the
    // call stops before requesting /r11.
    EXPECT_EQ(eleven.error().message(), "Get \"" + url("/r10") + "\": stopped after 10 redirects");
    EXPECT_TRUE(sim_.requestsTo("/r11").empty());
}

// --- Reading bodies ----------------------------------------------------------

struct BodyCase {
    const char* name;
    int status;
    std::string encoding;  // "": no Content-Encoding
    std::string rawBody;
    std::optional<std::string> expected;  // nullopt: a read error
};

class ReadBodyTest : public TransportTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(ReadBodyTest, DecompressesExactlyGzip) {
    const BodyCase& c = GetParam();
    ScriptedAnswer answer{.status = c.status, .body = c.rawBody};
    // An empty encoding leaves the field out instead of sending it without a value.
    if (!c.encoding.empty()) {
        answer.headers.emplace_back("Content-Encoding", c.encoding);
    }
    sim_.setDefault(kPath, answer);
    const Result<HttpResponse> resp = send(makeRequest("GET", url()), settings_.http());
    ASSERT_TRUE(resp) << resp.error().message();
    // The field is still there as received, even where the body gets decoded. For a missing field
    // header() gives an empty string, which is what the None row compares with.
    EXPECT_EQ(resp->header("Content-Encoding"), c.encoding);
    const Result<std::string> body = readHttpResponse(*resp);
    if (c.expected) {
        ASSERT_TRUE(body) << body.error().message();
        EXPECT_EQ(*body, *c.expected);
    } else {
        EXPECT_FALSE(body);
    }
}

const std::string kPlain = "{\"tenant_id\":\"t\"}";

// The value must be exactly "gzip": with GZIP, x-gzip or a list the compressed bytes come back
// untouched. Members in a row decode to one text, so "ab" and "cd" give "abcd". The smallest gzip
// stream has a header of 10 bytes and a trailer of 8, so a cut at 15 cannot be complete. An empty
// body is an error under 200 but not under 204, which never has one.
INSTANTIATE_TEST_SUITE_P(
    Encodings, ReadBodyTest,
    ::testing::Values(
        BodyCase{"Gzip", 200, "gzip", gzipBytes(kPlain), kPlain},
        BodyCase{"TwoGzipMembers", 200, "gzip", gzipBytes("ab") + gzipBytes("cd"), "abcd"},
        BodyCase{"CapitalGzip", 200, "GZIP", gzipBytes(kPlain), gzipBytes(kPlain)},
        BodyCase{"XGzip", 200, "x-gzip", gzipBytes(kPlain), gzipBytes(kPlain)},
        BodyCase{"GzipIdentity", 200, "gzip, identity", gzipBytes(kPlain), gzipBytes(kPlain)},
        BodyCase{"Deflate", 200, "deflate", "raw", "raw"},
        BodyCase{"None", 404, "", kPlain, kPlain},
        BodyCase{"EmptyGzip", 200, "gzip", "", std::nullopt},
        BodyCase{"NotGzip", 200, "gzip", kPlain, std::nullopt},
        BodyCase{"TruncatedGzip", 200, "gzip", gzipBytes(kPlain).substr(0, 15), std::nullopt},
        BodyCase{"NoContentWithGzip", 204, "gzip", "", ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(TransportTest, GzipAnswerFromTheServerIsDecoded) {
    sim_.setDefault(kPath, {.status = 200, .body = kPlain, .gzip = true});
    HttpRequest req = makeRequest("GET", url());
    // Given as a plain header, Accept-Encoding does not switch on libcurl's own decoding. The body
    // arrives compressed with its Content-Encoding intact, and readHttpResponse does the decoding.
    req.setHeader("Accept-Encoding", "gzip, identity");
    const Result<HttpResponse> resp = send(std::move(req), settings_.http());
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->header("Content-Encoding"), "gzip");
    EXPECT_EQ(readHttpResponse(*resp).value_or("?"), kPlain);
}

// --- HTTPS -------------------------------------------------------------------

class HttpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep the directories of tests apart when several
        // processes run at the same time.
        dir_ = std::filesystem::temp_directory_path() /
               ("client-https-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        Result<TestPki> pki = createTestPki(dir_);
        ASSERT_TRUE(pki) << pki.error().message();
        pki_ = *pki;
    }
    // gtest calls this even after a fatal failure in SetUp, so a half-made directory with its keys
    // goes away as well.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    TestPki pki_;
    ClientTestSettings settings_;
};

TEST_F(HttpsTest, TrustedTestAuthorityWorksWithAFreshHandshakePerCall) {
    sim::MockStorageManager server(
        {.tls = true, .certFile = pki_.serverCert.string(), .keyFile = pki_.serverKey.string()});
    ASSERT_TRUE(server.start());
    server.setDefault(kPath, {.status = 200, .body = "{}"});
    // The server's certificate comes from the test authority, so the client has to be pointed at
    // that authority's certificate before the first call.
    settings_.http().trustedAuthoritiesFile = pki_.caCert.string();
    for (int i = 0; i < 3; ++i) {
        const Result<HttpResponse> resp =
            send(makeRequest("GET", server.baseUrl() + kPath), settings_.http());
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(resp->status, 200);
    }
    EXPECT_EQ(server.connectionCount(), 3);
    // Neither a connection nor a handshake is carried from one call to the next, although the
    // three calls share their settings.
    EXPECT_EQ(server.tlsHandshakeCount(), 3);
}

TEST_F(HttpsTest, ServerOfAnotherAuthorityIsRefused) {
    // A second set of keys in its own subdirectory: the server presents a certificate from this
    // one, while the client is given the fixture's authority.
    Result<TestPki> other = createUntrustedTestPki(dir_ / "other");
    ASSERT_TRUE(other) << other.error().message();
    sim::MockStorageManager server({.tls = true,
                                    .certFile = other->serverCert.string(),
                                    .keyFile = other->serverKey.string()});
    ASSERT_TRUE(server.start());
    server.setDefault(kPath, {.status = 200, .body = "{}"});
    for (const std::string& bundle : {pki_.caCert.string(), std::string()}) {
        settings_.http().trustedAuthoritiesFile = bundle;
        const Result<HttpResponse> resp =
            send(makeRequest("GET", server.baseUrl() + kPath), settings_.http());
        ASSERT_FALSE(resp);
        EXPECT_NE(resp.error().message().find("certificate"), std::string::npos)
            << resp.error().message();
    }
    // The loop leaves its last bundle in the settings, so the path is set again for the child.
    settings_.http().trustedAuthoritiesFile = pki_.caCert.string();
    // This call reports failure through an exit status and stderr. A child process lets the test
    // check both without ending itself.
    const ChildOutcome run = runInChild(
        {.function = "getUserTokenCloud", .uri = server.baseUrl(), .user = "u", .password = "p"},
        settings_.http());
    EXPECT_EQ(run.status, 50);
    EXPECT_TRUE(run.err.starts_with("GET '" + server.baseUrl() + "/api/2/users/me' failed: Get "))
        << run.err;
    // The handshake fails before any HTTP is written, so neither the plain calls nor the child's
    // login reached the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsTest, HostNameMustMatchTheCertificate) {
    Result<TestPki> pki =
        createTestPki(dir_ / "named", {.dnsNames = {"elsewhere.example"}, .ipAddresses = {}});
    ASSERT_TRUE(pki) << pki.error().message();
    sim::MockStorageManager server(
        {.tls = true, .certFile = pki->serverCert.string(), .keyFile = pki->serverKey.string()});
    ASSERT_TRUE(server.start());
    // The authority that signed the certificate is trusted here, which leaves the name in the
    // certificate as the reason for the refusal.
    settings_.http().trustedAuthoritiesFile = pki->caCert.string();
    const Result<HttpResponse> resp =
        send(makeRequest("GET", server.baseUrl() + kPath), settings_.http());
    ASSERT_FALSE(resp);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace

/*
 * Runs the client's HTTP helpers, and the complete run of authentication followed by account
 * batches, against a simulated Storage Manager. A test sets the simulator's answers by path, makes
 * the call with the fixture's settings, then compares the requests that arrived, the outcome
 * returned and the text on standard error. Functions that end the process run in a child, through
 * runInChild or EXPECT_EXIT, so that their exit status and last message can be checked. The
 * parameter tables hold the mapping from HTTP status and reply body to outcome code, message and
 * exit status.
 */
#include "client/failover-req.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>

#include <fmt/ranges.h>

#include "client/masking.h"
#include "sim/mock-storage-manager.h"
#include "tests/test-support/client-harness.h"

namespace {

using sim::ScriptedAnswer;

// Stands for no real API path: tests of a single helper give it whatever answer they need.
constexpr const char* kProbe = "/probe";
// A run calls these in the order written: user, client registration, token, then one of the two
// operation paths for each batch.
constexpr const char* kUsersMe = "/api/2/users/me";
constexpr const char* kClients = "/api/2/clients";
constexpr const char* kToken = "/api/2/idp/token";
constexpr const char* kFailover = "/api/infra_manager/v1/accounts:failover";
constexpr const char* kFallback = "/api/infra_manager/v1/accounts:fallback";

constexpr const char* kUser = "operator";
constexpr const char* kPassword = "Pw-s3cret!";
// The simulator hands out this secret and the token below without being told to, so tests can
// expect them with no scripted answer.
constexpr const char* kClientSecret = "client-secret-0001";
constexpr const char* kAccessToken = "access-token-0001";
// base64("operator:Pw-s3cret!") and base64("client-0001:client-secret-0001").
constexpr const char* kUserBasic = "Basic b3BlcmF0b3I6UHctczNjcmV0IQ==";
// Authorises the token call only; the two calls before it carry the user's own header.
constexpr const char* kClientBasic = "Basic Y2xpZW50LTAwMDE6Y2xpZW50LXNlY3JldC0wMDAx";

// Pads to three digits: accountNames(3) gives acc-000, acc-001 and acc-002, and a count of 0 gives
// an empty list.
std::vector<std::string> accountNames(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(fmt::format("acc-{:03}", i));
    }
    return names;
}

// Builds the expected body from the request record, so the batch test checks how names are split
// rather than how JSON is spelled; other tests compare literal bodies. If encoding fails, the
// result is "?", which equals no JSON object, so the comparison fails visibly.
std::string operationBody(const std::vector<std::string>& names) {
    OperationRequest request{.AccountIds = names};
    return marshalJson(request.jsonFields()).value_or("?");
}

// Gives each test its own simulator and settings, so recorded requests and waits start empty. A
// simulator that does not start fails the assertion in SetUp, and the test body is then not run.
class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sim_.start()); }

    std::string url(const std::string& path = kProbe) const { return sim_.baseUrl() + path; }

    // The token is the complete header value, scheme word included; it reaches the wire as "Bearer
    // t", and the login fields stay empty.
    Endpoint endpoint(const std::string& path = kProbe) const {
        return {.Url = url(path),
                .Token = "Bearer t",
                .AuthType = AuthToken,
                .Login = "",
                .Password = ""};
    }

    // Supplies the settings for each call and records the waits between attempts, which tests read
    // back with waitsInSeconds().
    ClientTestSettings settings_;
    // script() queues answers that are used up one by one, after which the path falls back to its
    // default; setDefault() replaces that default, so it also answers every retry.
    sim::MockStorageManager sim_;
};

// --- What each helper puts on the wire -------------------------------------

TEST_F(ClientTest, SendJsonSetsItsFieldsAndWritesTheRecord) {
    sim_.setDefault(kProbe, {.status = 200, .body = "{}"});
    // The "<" is there for the encoder, which must write it as an escape; see the body expected
    // below.
    OperationRequest request{.AccountIds = {"a<b", "c"}};
    OperationResponse response;
    const HttpOutcome outcome = httpSendJsonNoDie(
        "POST", jsonByValue(request), response.jsonFields(), endpoint(), settings_.http());
    ASSERT_FALSE(outcome.error) << outcome.error->message();
    EXPECT_EQ(outcome.code, 200);
    // at(0) throws when nothing arrived, so a missing request fails the test instead of reading
    // past the end.
    const auto r = sim_.requestsTo(kProbe).at(0);
    // The complete list is compared, so a header that is added later fails here just like one that
    // is lost.
    EXPECT_EQ(headerNames(r),
              (std::vector<std::string>{"Accept-Encoding", "Authorization", "Content-Length",
                                        "Content-Type", "Host", "User-Agent"}));
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip, identity");
    EXPECT_EQ(r.header("Authorization"), "Bearer t");
    EXPECT_EQ(r.body, R"({"account_ids":["a\u003cb","c"]})");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(ClientTest, GetJsonSetsOnlyAcceptEncodingAndAuthorization) {
    sim_.setDefault(kProbe, {.status = 200, .body = R"({"tenant_id":"t9","idp_id":"i"})"});
    MyTenantIdResponse me;
    const HttpOutcome outcome = httpGetJsonNoDie(endpoint(), me.jsonFields(), settings_.http());
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(me.TenantId, "t9");
    const auto r = sim_.requestsTo(kProbe).at(0);
    EXPECT_EQ(r.method, "GET");
    // A GET has no body, so neither Content-Type nor Content-Length may appear.
    EXPECT_EQ(headerNames(r),
              (std::vector<std::string>{"Accept-Encoding", "Authorization", "Host", "User-Agent"}));
}

TEST_F(ClientTest, PostFormSendsTheEncodedFormWithBasicCredentials) {
    sim_.setDefault(kProbe, {.status = 200, .body = R"({"access_token":"x","token_type":"y"})"});
    PasswordResponse token;
    // This helper returns no outcome: on failure it ends the process. Reaching the next line
    // already means that the call succeeded.
    httpPostForm({.Url = url(),
                  .Token = "",
                  .AuthType = AuthClientSecret,
                  .Login = "client-0001",
                  .Password = kClientSecret},
                 {{"grant_type", "client_credentials"}}, token.jsonFields(), settings_.http());
    EXPECT_EQ(token.AccessToken, "x");
    const auto r = sim_.requestsTo(kProbe).at(0);
    EXPECT_EQ(headerNames(r),
              (std::vector<std::string>{"Accept-Encoding", "Authorization", "Content-Length",
                                        "Content-Type", "Host", "User-Agent"}));
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("Authorization"), kClientBasic);
    EXPECT_EQ(r.body, "grant_type=client_credentials");
}

TEST(FormEncodeTest, SortsByNameAndEscapesLikeAQuery) {
    // "b" is given first but comes out second. A space turns into "+", while "/", "=" and "&"
    // inside values are percent-escaped, so they cannot be taken for separators.
    EXPECT_EQ(formEncode({{"b", "x y&z"}, {"a", "1/2=3"}, {"grant_type", "client_credentials"}}),
              "a=1%2F2%3D3&b=x+y%26z&grant_type=client_credentials");
}

// --- Outcome codes and messages of the NoDie helpers ------------------------

struct MappingCase {
    const char* name;
    int status;
    std::string body;
    // The sending helper turns a 400 with one of two known reasons into 600 or 601; otherwise the
    // code is the HTTP status.
    std::int64_t sendCode;
    // The GET helper keeps the plain status even for those two reasons, which is why this is a
    // separate field.
    std::int64_t getCode;
    // Compared in full, and the same for both helpers.
    std::string message;
};

class ErrorMappingTest : public ClientTest, public ::testing::WithParamInterface<MappingCase> {};

// The answer is set as the default because both helpers use it in turn, and because a server error
// is tried again: each attempt must meet the same reply.
TEST_P(ErrorMappingTest, StatusAndErrorBodyGiveCodeAndMessage) {
    const MappingCase& c = GetParam();
    sim_.setDefault(kProbe, {.status = c.status, .body = c.body});
    OperationRequest request{.AccountIds = {"a"}};
    OperationResponse response;
    const HttpOutcome sent = httpSendJsonNoDie("POST", jsonByValue(request), response.jsonFields(),
                                               endpoint(), settings_.http());
    ASSERT_TRUE(sent.error);
    EXPECT_EQ(sent.code, c.sendCode);
    EXPECT_EQ(sent.error->message(), c.message);

    const HttpOutcome got = httpGetJsonNoDie(endpoint(), response.jsonFields(), settings_.http());
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.code, c.getCode);
    EXPECT_EQ(got.error->message(), c.message);
}

// Carries a text in "details.info" as well as in "message"; the expected result shows that the one
// in the details wins.
const std::string kMandate =
    R"({"error":{"domain":"d","code":"c","reason":"BackendTypeMandateErr","message":"m",)"
    R"("details":{"info":"backend type is mandatory"}}})";

// The message is the details' info, else the error's message, else the body itself. A 429 gives
// its masked body without reading it as an error, so an empty one gives an empty message. A body
// that does not decode gets a prefix and loses its reason: in NumericCode the code is a number, so
// the mandate reason is not seen and the result stays 400. Reasons count only with status 400 and
// in exact case, as the 409 and lower-case rows show.
INSTANTIATE_TEST_SUITE_P(
    Answers, ErrorMappingTest,
    ::testing::Values(
        MappingCase{"TooMany", 429, R"({"access_token":"x","n":1})", 429, 429,
                    R"({"access_token":"[REDACTED]","n":1})"},
        MappingCase{"TooManyEmpty", 429, "", 429, 429, ""},
        MappingCase{"Mandate", 400, kMandate, 601, 400, "backend type is mandatory"},
        MappingCase{"InvalidBackend", 400,
                    R"({"error":{"reason":"InvalidBackendTypeErr","message":"bad backend"}})", 600,
                    400, "bad backend"},
        MappingCase{"InvalidBackendOn409", 409,
                    R"({"error":{"reason":"InvalidBackendTypeErr","message":"m"}})", 409, 409, "m"},
        MappingCase{"ReasonInOtherCase", 400,
                    R"({"error":{"reason":"invalidbackendtypeerr","message":"m"}})", 400, 400, "m"},
        MappingCase{
            "NumericCode", 400,
            R"({"error":{"code":7,"reason":"BackendTypeMandateErr","message":"m"}})", 400, 400,
            R"(not a valid error response: {"error":{"code":7,"reason":"BackendTypeMandateErr","message":"m"}})"},
        MappingCase{"Html", 502, "<html><body>Bad gateway</body></html>", 502, 502,
                    "not a valid error response: <html><body>Bad gateway</body></html>"},
        MappingCase{"ReasonOnly", 404, R"({"error":{"reason":"NotFound"}})", 404, 404,
                    R"({"error":{"reason":"NotFound"}})"},
        MappingCase{"Null", 403, "null", 403, 403, "null"},
        MappingCase{"Empty", 401, "", 401, 401, "not a valid error response: "},
        MappingCase{"ServerErrorAfterRetries", 500, R"({"error":{"message":"internal"}})", 500, 500,
                    "internal"},
        MappingCase{"SecretInBody", 403, R"({"client_secret":"s"})", 403, 403,
                    R"({"client_secret":"[REDACTED]"})"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ClientTest, SuccessWithoutBodyLeavesTheRecordAlone) {
    // Covers a status without a body, an empty body and an object that names no field of the
    // record; none of them is an error, and none may clear what the record held.
    for (const ScriptedAnswer& answer :
         {ScriptedAnswer{.status = 204}, ScriptedAnswer{.status = 200, .body = ""},
          ScriptedAnswer{.status = 202, .body = "{}"}}) {
        sim_.setDefault(kProbe, answer);
        // The marker value shows whether decoding wrote to the field: an untouched record still
        // says "before".
        MyTenantIdResponse me{.TenantId = "before", .IdPId = ""};
        const HttpOutcome got = httpGetJsonNoDie(endpoint(), me.jsonFields(), settings_.http());
        EXPECT_FALSE(got.error) << answer.status;
        EXPECT_EQ(got.code, answer.status);
        EXPECT_EQ(me.TenantId, "before");
        ApiClientRequest request;
        const HttpOutcome sent = httpSendJsonNoDie("POST", jsonByReference(request),
                                                   me.jsonFields(), endpoint(), settings_.http());
        EXPECT_FALSE(sent.error) << answer.status;
        EXPECT_EQ(me.TenantId, "before");
    }
}

// An error can come with a 2xx code, so a caller has to look at the error and not judge by the
// code alone.
TEST_F(ClientTest, UndecodableSuccessKeepsTheStatusAsOutcome) {
    // The number in a text field makes decoding fail; the token beside it shows that the reply
    // quoted in the message is masked.
    sim_.setDefault(kProbe, {.status = 200, .body = R"({"tenant_id":5,"access_token":"t"})"});
    MyTenantIdResponse me;
    const HttpOutcome got = httpGetJsonNoDie(endpoint(), me.jsonFields(), settings_.http());
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.code, 200);
    // The wording is compared exactly, and it differs between the helpers: "returned" here,
    // "return" in the sending one below.
    EXPECT_EQ(got.error->message(),
              "GET '" + url() +
                  "' returned not a valid json: status=200, err=JSON member \"tenant_id\" is a "
                  "number, not text\nresponse:\n{\"tenant_id\":5,\"access_token\":\"[REDACTED]\"}");

    // Valid JSON, but an array where a record needs an object, so it takes another path to an
    // error than the wrong member type above.
    sim_.setDefault(kProbe, {.status = 201, .body = "[]"});
    const HttpOutcome sent =
        httpSendJsonNoDie("PUT", JsonRequest{}, me.jsonFields(), endpoint(), settings_.http());
    ASSERT_TRUE(sent.error);
    EXPECT_EQ(sent.code, 201);
    EXPECT_EQ(sent.error->message(), "PUT '" + url() +
                                         "' return not a valid json: the JSON value is an array, "
                                         "not an object\nresponse:\n[]");
}

// Goes through the ways to end up without a usable response: connection refused, body that cannot
// be unpacked, request that cannot be built. All give code -1, which httpDief turns into exit
// status 50.
TEST_F(ClientTest, NoResponseAndUnreadableBodyHaveNoStatus) {
    // Nothing listens on this port, so the connection fails before there is any HTTP status.
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
    // Each field has its own value because the failure message prints them in order, as "agent t m
    // {n}".
    ApiClientRequest request{
        .Type = "agent", .TenantId = "t", .AuthMethod = "m", .Data = {.Name = "n"}};
    ApiClientResponse response;
    Endpoint target = endpoint();
    target.Url = refused;
    const HttpOutcome sent = httpSendJsonNoDie("POST", jsonByReference(request),
                                               response.jsonFields(), target, settings_.http());
    ASSERT_TRUE(sent.error);
    EXPECT_EQ(sent.code, -1);
    // Only the start is compared, since the rest is the reason for the failed connection and may
    // differ between systems.
    EXPECT_TRUE(sent.error->message().starts_with(
        "POST '" + refused + "' failed (&{agent t m {n}}): Post \"" + refused + "\": "))
        << sent.error->message();

    // The GET message has no part in parentheses, as there is no request record to print.
    const HttpOutcome got = httpGetJsonNoDie(target, response.jsonFields(), settings_.http());
    EXPECT_EQ(got.code, -1);
    EXPECT_TRUE(got.error->message().starts_with("GET '" + refused + "' failed: Get \""))
        << got.error->message();

    // The header promises gzip but the body is plain text. Although the status was 200, the code
    // is -1: a body that cannot be read counts as no response, unlike one that is read but does
    // not decode.
    sim_.setDefault(kProbe,
                    {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = "plain"});
    const HttpOutcome unreadable =
        httpGetJsonNoDie(endpoint(), response.jsonFields(), settings_.http());
    EXPECT_EQ(unreadable.code, -1);
    EXPECT_TRUE(unreadable.error->message().starts_with("GET '" + url() +
                                                        "' failed: can't read a response: gzip"))
        << unreadable.error->message();

    // A line break in the URL stops the call while the request is being built, so the message
    // names that step and not the GET.
    target.Url = url() + "\n";
    const HttpOutcome unbuilt = httpGetJsonNoDie(target, response.jsonFields(), settings_.http());
    EXPECT_EQ(unbuilt.code, -1);
    EXPECT_TRUE(unbuilt.error->message().starts_with("http.NewRequest() failed: "));
}

TEST_F(ClientTest, UrlThatDoesNotParseFailsAtOnceWithoutConnecting) {
    const std::string port = std::to_string(sim_.port());
    // In order: a port that is no number, an IPv6 bracket left open, a raw "|" in the path, a
    // second "@" and a shortened IPv4 address. The last three carry the simulator's real port, so
    // a more lenient parser would reach it and be noticed by the connection count.
    for (const std::string& bad : std::vector<std::string>{
             "http://127.0.0.1:abc/x", "http://[::1/x", "http://127.0.0.1:" + port + "/a|b",
             "http://u:p@ss@127.0.0.1:" + port + "/x", "http://127.1:" + port + "/x"}) {
        // New settings for each URL keep the recorded waits apart, so a failure names the URL that
        // caused it.
        ClientTestSettings local;
        ApiClientResponse response;
        Endpoint target = endpoint();
        target.Url = bad;
        const HttpOutcome got = httpGetJsonNoDie(target, response.jsonFields(), local.http());
        ASSERT_TRUE(got.error) << bad;
        EXPECT_EQ(got.code, -1);
        EXPECT_TRUE(
            got.error->message().starts_with("http.NewRequest() failed: cannot parse the URL "))
            << got.error->message();
        const HttpOutcome sent =
            httpSendJsonNoDie("POST", JsonRequest{}, response.jsonFields(), target, local.http());
        EXPECT_EQ(sent.code, -1);
        // No wait means no second attempt: a URL that cannot be parsed will not get better by
        // retrying.
        EXPECT_TRUE(local.waitsInSeconds().empty()) << bad;
    }
    // Counts connections rather than requests, so even one opened and closed without sending
    // anything would show.
    EXPECT_EQ(sim_.connectionCount(), 0);
}

TEST_F(ClientTest, TraceShowsRequestAndReplyWithCredentialsMasked) {
    // The line break inside the reply must come through unchanged in the trace, where only the
    // token's value is replaced.
    sim_.setDefault(kProbe, {.status = 200, .body = "{\"access_token\":\"tok\",\n\"x\":1}"});
    settings_.trace(true);
    PasswordResponse reply;
    testing::internal::CaptureStderr();
    const HttpOutcome sent = httpSendJsonNoDie("POST", JsonRequest{}, reply.jsonFields(),
                                               {.Url = url(),
                                                .Token = "",
                                                .AuthType = AuthPassword,
                                                .Login = kUser,
                                                .Password = kPassword},
                                               settings_.http());
    // The capture ends before the first assertion, so that a failing ASSERT cannot leave standard
    // error redirected for later tests.
    const std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(sent.error);
    // Masking applies to the printed text only; the record receives the real token.
    EXPECT_EQ(reply.AccessToken, "tok");
    // Method and URL appear twice because the line names the call first and then shows the request
    // itself. The Authorization value is hidden whole, scheme word included.
    EXPECT_EQ(trace, "POST " + url() + " POST " + url() +
                         " HTTP/1.1 [Authorization: [REDACTED]] [Content-Type: application/json; "
                         "charset=utf-8] [Accept-Encoding: gzip, identity]\n"
                         "POST returned HTTP/200 {\"access_token\":\"[REDACTED]\",\n\"x\":1}\n");
}

// --- Helpers that end the process -------------------------------------------

struct DiefCase {
    // An HTTP status, 600 or 601 for the two backend reasons, or -1 when there was no usable
    // response.
    std::int64_t code;
    int exitStatus;
};

class HttpDiefTest : public ::testing::TestWithParam<DiefCase> {};

// The "threadsafe" style runs the test program again for the child instead of continuing from a
// bare fork.
TEST_P(HttpDiefTest, OutcomeCodeChoosesTheExitStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The anchored pattern allows nothing but the message and one line end, so the body passed as
    // the second argument must not be printed.
    EXPECT_EXIT(httpDief(GetParam().code, "{}", "the message"),
                ::testing::ExitedWithCode(GetParam().exitStatus), "^the message\n$");
}

// Three codes have an exit status of their own: 429 gives 110, 600 gives 130 and 601 gives 120.
// The others listed, -1 included, give 50.
INSTANTIATE_TEST_SUITE_P(Codes, HttpDiefTest,
                         ::testing::Values(DiefCase{429, 110}, DiefCase{600, 130},
                                           DiefCase{601, 120}, DiefCase{-1, 50}, DiefCase{400, 50},
                                           DiefCase{401, 50}, DiefCase{404, 50}, DiefCase{500, 50},
                                           DiefCase{503, 50}));

TEST_F(ClientTest, GetJsonDiesThroughTheOutcomeCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the "threadsafe" style the child repeats the test from its start, so this answer is also
    // set in the child's own simulator before the call.
    sim_.setDefault(kProbe, {.status = 429, .body = "slow down"});
    MyTenantIdResponse me;
    EXPECT_EXIT(httpGetJson(endpoint(), me.jsonFields(), settings_.http()),
                ::testing::ExitedWithCode(110), "^slow down\n$");
}

struct FormCase {
    const char* name;
    ScriptedAnswer answer;
    // Holds the complete expected output, not just a part of it.
    std::string stderrText;  // with URL standing for the call's URL
};

class PostFormDeathTest : public ClientTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(PostFormDeathTest, EveryFailureEndsWithStatus50) {
    sim_.setDefault(kProbe, GetParam().answer);
    // Unlike EXPECT_EXIT, this lets the child talk to the simulator of this process, so the answer
    // set above applies and requests could be counted afterwards.
    const ChildOutcome child =
        runInChild({.function = "httpPostForm", .endpoint = endpoint()}, settings_.http());
    std::string expected = GetParam().stderrText;
    // The port is known only at run time, so the placeholder is filled in here. The search starts
    // from the beginning each time and ends only because the real URL does not itself contain
    // "URL" in capitals.
    for (std::size_t at; (at = expected.find("URL")) != std::string::npos;) {
        expected.replace(at, 3, url());
    }
    EXPECT_EQ(child.status, 50);
    EXPECT_EQ(child.err, expected);
}

// This helper is stricter than the JSON ones: 201 and 204 are failures, and so is a 200 with an
// empty body. A 429 ends with 50 here, not 110. The reason phrase is the one the server sent, as
// "Go Away" shows, and the token is masked even when the JSON breaks off inside it.
INSTANTIATE_TEST_SUITE_P(
    Answers, PostFormDeathTest,
    ::testing::Values(
        FormCase{"Created",
                 {.status = 201, .body = R"({"access_token":"x"})"},
                 "POST form URL has failed 201 Created(201)\n"},
        FormCase{"NoContent", {.status = 204}, "POST form URL has failed 204 No Content(204)\n"},
        FormCase{"TooMany",
                 {.status = 429, .body = "{}"},
                 "POST form URL has failed 429 Too Many Requests(429)\n"},
        FormCase{"OwnReason",
                 {.status = 401, .reason = "Go Away", .body = "{}"},
                 "POST form URL has failed 401 Go Away(401)\n"},
        FormCase{
            "EmptyBody",
            {.status = 200, .body = ""},
            "POST URL returned not a valid json: unexpected end of JSON input\nresponse:\n\n\n"},
        FormCase{"CutBody",
                 {.status = 200, .body = R"({"access_token":"abc)"},
                 "POST URL returned not a valid json: unexpected end of JSON input\nresponse:\n"
                 "{\"access_token\":\"[REDACTED]\n\n"},
        FormCase{"BadGzip",
                 {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = "plain text"},
                 "POST 'URL' failed: can't read a response: gzip: corrupt data: incorrect header "
                 "check\n"}),
    [](const auto& param) { return std::string(param.param.name); });

// With no response there is no status to report, yet the exit status is the same 50 as for a
// refused form.
TEST_F(ClientTest, PostFormWithoutResponseEndsWithStatus50) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/t";
    Endpoint target = endpoint();
    target.Url = refused;
    const ChildOutcome child =
        runInChild({.function = "httpPostForm", .endpoint = target}, settings_.http());
    EXPECT_EQ(child.status, 50);
    EXPECT_TRUE(child.err.starts_with("POST '" + refused + "' failed: Post \"" + refused + "\": "))
        << child.err;
}

// --- Authentication ----------------------------------------------------------

TEST_F(ClientTest, AuthenticationMakesThreeCallsAndBuildsTheTokenText) {
    // The progress lines checked at the end are written only when tracing is on.
    settings_.trace(true);
    testing::internal::CaptureStderr();
    // Each call feeds the next: the user's reply gives the tenant ID for the registration, the
    // registration gives the client ID and secret, and these buy the token. The result is the
    // token type, a space and the token.
    const std::string token = getUserTokenCloud(sim_.baseUrl(), kUser, kPassword, settings_.http());
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(token, std::string("Bearer ") + kAccessToken);

    const auto calls = sim_.requests();
    // Must stop the test when it fails, since the lines below index the first three calls.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method + " " + calls[0].target, std::string("GET ") + kUsersMe);
    EXPECT_EQ(calls[0].header("Authorization"), kUserBasic);
    EXPECT_EQ(calls[1].method + " " + calls[1].target, std::string("POST ") + kClients);
    EXPECT_EQ(calls[1].header("Authorization"), kUserBasic);
    // The tenant ID was not passed in; it comes from the reply to the first call.
    EXPECT_EQ(calls[1].body,
              R"({"type":"agent","tenant_id":"tenant-0001","token_endpoint_auth_method":)"
              R"("client_secret_basic","data":{"name":"norvane-ulvo-failover"}})");
    EXPECT_EQ(calls[2].method + " " + calls[2].target, std::string("POST ") + kToken);
    // From here on the registered client's credentials are used in place of the user's.
    EXPECT_EQ(calls[2].header("Authorization"), kClientBasic);
    EXPECT_EQ(calls[2].body, "grant_type=client_credentials");

    std::vector<std::string> progress;
    // The trace also holds request and reply lines; keeping only the progress lines checks their
    // text and order without repeating the rest.
    for (const auto& line : lines(trace)) {
        if (line.starts_with("getting") || line.starts_with("successfully")) {
            progress.push_back(line);
        }
    }
    EXPECT_EQ(progress,
              (std::vector<std::string>{"getting tenant ID and IdP ID", "getting APIv2 client",
                                        "successfully obtained access token from cloud"}));
}

struct TokenTypeCase {
    // What the server sends as "token_type".
    std::string tokenType;
    // The complete text that getUserTokenCloud must return and that later becomes the
    // Authorization header.
    std::string tokenText;
};

class TokenTextTest : public ::testing::TestWithParam<TokenTypeCase> {};

// The first lower-case "bearer" is replaced wherever it stands, even inside a word, so "mybearer"
// becomes "myBearer". A second one stays as it is, "BEARER" does not match, and an empty type
// leaves the token with a space in front.
TEST_P(TokenTextTest, OnlyTheFirstLowerCaseBearerIsCapitalised) {
    ClientTestSettings settings;
    // The token type is fixed when the simulator is built, so each case needs a server of its own.
    sim::MockStorageManager server({.tokenType = GetParam().tokenType});
    ASSERT_TRUE(server.start());
    EXPECT_EQ(getUserTokenCloud(server.baseUrl(), kUser, kPassword, settings.http()),
              GetParam().tokenText);
}

INSTANTIATE_TEST_SUITE_P(TokenTypes, TokenTextTest,
                         ::testing::Values(TokenTypeCase{"bearer", "Bearer access-token-0001"},
                                           TokenTypeCase{"Bearer", "Bearer access-token-0001"},
                                           TokenTypeCase{"BEARER", "BEARER access-token-0001"},
                                           TokenTypeCase{"bearer bearer",
                                                         "Bearer bearer access-token-0001"},
                                           TokenTypeCase{"mybearer", "myBearer access-token-0001"},
                                           TokenTypeCase{"", " access-token-0001"}));

TEST_F(ClientTest, UriIsUsedAsGivenInFrontOfEachPath) {
    // Nothing is tidied up when the address and path are joined: an address ending in "/" gives a
    // double slash, and a prefix is kept.
    for (const auto& [suffix, target] :
         {std::pair<std::string, std::string>{"/", "//api/2/users/me"},
          {"/prefix", "/prefix/api/2/users/me"}}) {
        // Needed so that the first recorded request below belongs to this suffix and not to the
        // one before.
        sim_.clearRequests();
        // The simulator does not serve these paths, so the first call fails and ends the process;
        // a child keeps that away from the test.
        const ChildOutcome child = runInChild({.function = "getUserTokenCloud",
                                               .uri = sim_.baseUrl() + suffix,
                                               .user = kUser,
                                               .password = kPassword},
                                              settings_.http());
        EXPECT_EQ(child.status, 50);
        ASSERT_FALSE(sim_.requests().empty());
        EXPECT_EQ(sim_.requests()[0].target, target);
    }
}

TEST_F(ClientTest, EmptyUserReplyRegistersWithAnEmptyTenant) {
    // Only the first call gets the empty reply. The tenant ID then stays empty, which is no error:
    // the registration goes out with "" and the run still obtains a token.
    sim_.script(kUsersMe, {{.status = 204}});
    EXPECT_FALSE(getUserTokenCloud(sim_.baseUrl(), kUser, kPassword, settings_.http()).empty());
    EXPECT_EQ(sim_.requestsTo(kClients).at(0).body,
              R"({"type":"agent","tenant_id":"","token_endpoint_auth_method":)"
              R"("client_secret_basic","data":{"name":"norvane-ulvo-failover"}})");
}

struct AuthFailureCase {
    const char* name;
    // The call that fails; the calls before it receive the simulator's normal answers.
    const char* path;
    ScriptedAnswer answer;
    int exitStatus;
    std::string message;  // "" : not checked
};

class AuthFailureTest : public ClientTest, public ::testing::WithParamInterface<AuthFailureCase> {};

TEST_P(AuthFailureTest, EndsWithTheStatusOfTheFailedCall) {
    const AuthFailureCase& c = GetParam();
    // One scripted answer is enough because the statuses in the table are not tried again.
    sim_.script(c.path, {c.answer});
    const ChildOutcome child = runInChild({.function = "getUserTokenCloud",
                                           .uri = sim_.baseUrl(),
                                           .user = kUser,
                                           .password = kPassword},
                                          settings_.http());
    EXPECT_EQ(child.status, c.exitStatus) << child.err;
    // Rows without a message check the exit status only.
    if (!c.message.empty()) {
        EXPECT_EQ(child.err, c.message + "\n");
    }
}

// The first two calls choose the exit status by outcome code, so 429, the mandate reason and the
// invalid backend give 110, 120 and 130. The token call goes through the form helper, where both a
// 429 and a 201 with a good body end with 50.
INSTANTIATE_TEST_SUITE_P(
    Calls, AuthFailureTest,
    ::testing::Values(
        AuthFailureCase{
            "NumericTenant", kUsersMe, {.status = 200, .body = R"({"tenant_id":1})"}, 50, ""},
        AuthFailureCase{"UserTooMany", kUsersMe, {.status = 429, .body = "later"}, 110, "later"},
        AuthFailureCase{"ClientMandate",
                        kClients,
                        {.status = 400,
                         .body = R"({"error":{"reason":"BackendTypeMandateErr",)"
                                 R"("message":"mandatory"}})"},
                        120,
                        "mandatory"},
        AuthFailureCase{"ClientInvalid",
                        kClients,
                        {.status = 400,
                         .body = R"({"error":{"reason":"InvalidBackendTypeErr",)"
                                 R"("message":"invalid"}})"},
                        130,
                        "invalid"},
        AuthFailureCase{"ClientTooMany", kClients, {.status = 429, .body = "{}"}, 110, "{}"},
        AuthFailureCase{"TokenCreated",
                        kToken,
                        {.status = 201, .body = R"({"access_token":"a","token_type":"bearer"})"},
                        50,
                        ""},
        AuthFailureCase{"TokenTooMany", kToken, {.status = 429, .body = "{}"}, 50, ""}),
    [](const auto& param) { return std::string(param.param.name); });

// --- Batches -----------------------------------------------------------------

struct BatchCase {
    int accounts;
    std::int64_t batchSize;
    // The expected number of accounts in each batch, in sending order.
    std::vector<int> sizes;
};

class BatchTest : public ClientTest, public ::testing::WithParamInterface<BatchCase> {};

// With 250 accounts and a size of 100, the batches must hold names 0 to 99, 100 to 199 and 200 to
// 249, with no name lost, repeated or moved.
TEST_P(BatchTest, SendsConsecutiveBatchesInListOrder) {
    const BatchCase& c = GetParam();
    const std::vector<std::string> names = accountNames(c.accounts);
    settings_.trace(true);
    testing::internal::CaptureStderr();
    performOperation(sim_.baseUrl(), kUser, kPassword, names, true, c.batchSize, settings_.http());
    const std::string trace = testing::internal::GetCapturedStderr();

    const auto batches = sim_.requestsTo(kFailover);
    // An assertion that stops the test, because the loop below reads one recorded batch for each
    // expected size.
    ASSERT_EQ(batches.size(), c.sizes.size());
    std::vector<std::string> expectedProgress;
    // Index of the first name of the current batch; it grows by the size of each batch checked.
    std::size_t pos = 0;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
        const std::vector<std::string> part(names.begin() + static_cast<long>(pos),
                                            names.begin() + static_cast<long>(pos + c.sizes[k]));
        EXPECT_EQ(batches[k].body, operationBody(part));
        // The token is obtained once and then sent with every batch.
        EXPECT_EQ(batches[k].header("Authorization"), std::string("Bearer ") + kAccessToken);
        pos += c.sizes[k];
        // Batches are numbered from 1 in the messages, while k counts from 0.
        expectedProgress.push_back(fmt::format("Processing batch {}/{} ({} accounts)...", k + 1,
                                               c.sizes.size(), c.sizes[k]));
        expectedProgress.push_back("request has been accepted");
        expectedProgress.push_back(fmt::format("Batch {} completed successfully", k + 1));
    }
    expectedProgress.push_back(
        fmt::format("Operation completed successfully: {} accounts processed", c.accounts));
    std::vector<std::string> progress;
    for (const auto& line : lines(trace)) {
        // Keeps the lines about batches and drops the request and reply lines in between, so that
        // the order of progress can be compared as one list.
        if (line.starts_with("Processing batch") || line.starts_with("Batch ") ||
            line.starts_with("request has") || line.starts_with("Operation completed")) {
            progress.push_back(line);
        }
    }
    EXPECT_EQ(progress, expectedProgress);
    EXPECT_NE(trace.find(fmt::format("Authenticating with Storage Manager...\n")),
              std::string::npos);
    EXPECT_NE(trace.find(fmt::format("Processing {} accounts in batches of {}...\n", c.accounts,
                                     c.batchSize)),
              std::string::npos);
}

// The sizes cover the edges: a list smaller than a batch, an exact fit that must not add an empty
// batch, one account left over, and a batch size of 1.
INSTANTIATE_TEST_SUITE_P(Sizes, BatchTest,
                         ::testing::Values(BatchCase{1, 100, {1}}, BatchCase{100, 100, {100}},
                                           BatchCase{101, 100, {100, 1}},
                                           BatchCase{250, 100, {100, 100, 50}},
                                           BatchCase{4, 1, {1, 1, 1, 1}}));

// What an observer of the operation hears, one line per report.
class OperationRecorder final : public OperationObserver {
  public:
    // One list for all callbacks, so the order between different kinds of report is checked too.
    std::vector<std::string> reports;

    void authenticating() override { reports.emplace_back("authenticating"); }
    // The span only refers to the caller's names, so they are joined into text during the call and
    // no reference is kept.
    void batchSending(const BatchProgress& p, std::span<const std::string> accounts) override {
        reports.push_back(fmt::format("sending {} of {}: {} submitted, {} of {} [{}]", p.number,
                                      p.batches, p.submitted, p.inBatch, p.total,
                                      fmt::join(accounts, " ")));
    }
    void batchResult(std::int64_t number, BatchOutcome outcome, std::int64_t code,
                     std::string_view message) override {
        reports.push_back(
            fmt::format("{} {} {} '{}'", number, batchOutcomeName(outcome), code, message));
    }
    void batchAccepted() override { reports.emplace_back("accepted"); }
    void batchFailed(std::int64_t code) override {
        reports.push_back(fmt::format("failed {}", code));
    }
};

TEST_F(ClientTest, AnObserverHearsOfAuthenticationAndEachBatch) {
    // Two different success answers, an object with 200 and an empty 202, show that the reported
    // code is the real status of each batch.
    sim_.script(kFailover, {{.status = 200, .body = "{}"}, {.status = 202, .body = ""}});
    OperationRecorder recorder;
    // Three accounts in batches of two. "Submitted" counts the accounts of earlier batches only,
    // so it is 0 for the first and 2 for the second. The recorder is passed by pointer and has to
    // outlive the call.
    performOperation(sim_.baseUrl(), kUser, kPassword, {"a", "b", "c"}, true, 2, settings_.http(),
                     &recorder);
    EXPECT_EQ(recorder.reports,
              (std::vector<std::string>{
                  "authenticating", "sending 1 of 2: 0 submitted, 2 of 3 [a b]",
                  "1 accepted 200 ''", "accepted", "sending 2 of 2: 2 submitted, 1 of 3 [c]",
                  "2 accepted 202 ''", "accepted"}));
}

// The false argument selects the fallback path. The repeated "a" is sent again in the second
// batch, since the list is not reduced to distinct names.
TEST_F(ClientTest, FailbackUsesTheFallbackPathAndKeepsDuplicates) {
    performOperation(sim_.baseUrl(), kUser, kPassword, {"a", "b", "a"}, false, 2, settings_.http());
    EXPECT_TRUE(sim_.requestsTo(kFailover).empty());
    const auto batches = sim_.requestsTo(kFallback);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].body, R"({"account_ids":["a","b"]})");
    EXPECT_EQ(batches[1].body, R"({"account_ids":["a"]})");
}

TEST_F(ClientTest, EveryCallOfARunWaitsThroughTheSettingsItWasGiven) {
    // One 503 for each path, after which the normal answer follows, so each of the four calls
    // fails once and then succeeds.
    for (const char* path : {kUsersMe, kClients, kToken, kFailover}) {
        sim_.script(path, {{.status = 503}});
    }
    performOperation(sim_.baseUrl(), kUser, kPassword, {"a"}, true, 100, settings_.http());
    // Four waits of one second: the delay starts afresh for each call. A delay carried over from
    // call to call would grow instead.
    EXPECT_EQ(settings_.waitsInSeconds(), (std::vector<long>{1, 1, 1, 1}));
    for (const char* path : {kUsersMe, kClients, kToken, kFailover}) {
        // The failed attempt and its retry, for the POST calls as well as for the GET.
        EXPECT_EQ(sim_.requestsTo(path).size(), 2u) << path;
    }
}

// Without tracing, a successful run must leave standard error empty, progress lines included.
TEST_F(ClientTest, SilentWithoutTrace) {
    testing::internal::CaptureStderr();
    performOperation(sim_.baseUrl(), kUser, kPassword, {"a"}, true, 100, settings_.http());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ClientTest, FailedBatchStopsTheRun) {
    // Five accounts in batches of two make three batches; the second is refused, so the third must
    // not be sent.
    sim_.script(
        kFailover,
        {{.status = 200, .body = "{}"},
         {.status = 400,
          .body = R"({"error":{"reason":"InvalidBackendTypeErr","message":"no backend"}})"}});
    settings_.trace(true);
    const ChildOutcome child = runInChild({.function = "performOperation",
                                           .uri = sim_.baseUrl(),
                                           .user = kUser,
                                           .password = kPassword,
                                           .accounts = accountNames(5),
                                           .failover = true,
                                           .batchSize = 2},
                                          settings_.http());
    // Status 400 with the invalid backend reason becomes code 600, which ends with 130.
    EXPECT_EQ(child.status, 130);
    // Counts the accepted batch and the refused one; a third request would mean that the run went
    // on.
    EXPECT_EQ(sim_.requestsTo(kFailover).size(), 2u);
    EXPECT_NE(child.err.find("Batch 1 completed successfully\n"), std::string::npos);
    EXPECT_EQ(child.err.find("Batch 2 completed"), std::string::npos);
    // The output must end with the error message alone on its line, after the trace of the failed
    // request, with no further progress text.
    EXPECT_TRUE(child.err.ends_with("Processing batch 2/3 (2 accounts)...\nPOST " + url(kFailover) +
                                    " " + "POST " + url(kFailover) +
                                    " HTTP/1.1 [Authorization: [REDACTED]] [Content-Type: "
                                    "application/json; charset=utf-8] [Accept-Encoding: gzip, "
                                    "identity]\nPOST returned HTTP/400 {\"error\":{\"reason\":"
                                    "\"InvalidBackendTypeErr\",\"message\":\"no backend\"}}\n"
                                    "no backend\n"))
        << child.err;
}

// The check comes before authentication: the request list covers all paths, so not even the user
// call may be made. The exit status is 255, unlike the 50 of a failed call.
TEST_F(ClientTest, EmptyAccountListMakesNoCall) {
    const ChildOutcome child = runInChild({.function = "performOperation",
                                           .uri = sim_.baseUrl(),
                                           .user = kUser,
                                           .password = kPassword,
                                           .accounts = {},
                                           .failover = true,
                                           .batchSize = 100},
                                          settings_.http());
    EXPECT_EQ(child.status, 255);
    EXPECT_EQ(child.err, "no accounts provided\n");
    EXPECT_TRUE(sim_.requests().empty());
}

struct ReplyCase {
    const char* name;
    ScriptedAnswer answer;
    int exitStatus;
};

class BatchReplyTest : public ClientTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(BatchReplyTest, AcceptsEmptyObjectOrNullReplies) {
    // Applies to the only batch; the three authentication calls keep their normal answers.
    sim_.script(kFailover, {GetParam().answer});
    const ChildOutcome child = runInChild({.function = "performOperation",
                                           .uri = sim_.baseUrl(),
                                           .user = kUser,
                                           .password = kPassword,
                                           .accounts = {"a"},
                                           .failover = true,
                                           .batchSize = 100},
                                          settings_.http());
    EXPECT_EQ(child.status, GetParam().exitStatus) << child.err;
}

// With a success status, an empty body, any object or null is accepted, whatever the object holds.
// An array, a string or mere blanks end with 50 despite the 200: two spaces are a body, but not a
// JSON value. The mandate reason still gives 120 when the error has no message.
INSTANTIATE_TEST_SUITE_P(
    Replies, BatchReplyTest,
    ::testing::Values(ReplyCase{"AcceptedEmpty", {.status = 202, .body = ""}, 0},
                      ReplyCase{"EmptyObject", {.status = 200, .body = "{}"}, 0},
                      ReplyCase{"AnyObject", {.status = 200, .body = R"({"job":{"id":1}})"}, 0},
                      ReplyCase{"Null", {.status = 200, .body = "null"}, 0},
                      ReplyCase{"Array", {.status = 200, .body = "[]"}, 50},
                      ReplyCase{"String", {.status = 200, .body = "\"ok\""}, 50},
                      ReplyCase{"Blanks", {.status = 200, .body = "  "}, 50},
                      ReplyCase{"Mandate",
                                {.status = 400,
                                 .body = R"({"error":{"reason":"BackendTypeMandateErr"}})"},
                                120},
                      ReplyCase{"Unauthorized", {.status = 401, .body = "{}"}, 50}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ClientTest, LineBreakInTokenTypeIsNeverSentAsAHeader) {
    // The type becomes part of the Authorization value, so sending it as received would add a
    // header line of the server's choosing.
    sim::MockStorageManager server({.tokenType = "bearer\r\nX-Injected: yes"});
    ASSERT_TRUE(server.start());
    const ChildOutcome child = runInChild({.function = "performOperation",
                                           .uri = server.baseUrl(),
                                           .user = kUser,
                                           .password = kPassword,
                                           .accounts = {"a"},
                                           .failover = true,
                                           .batchSize = 100},
                                          settings_.http());
    EXPECT_EQ(child.status, 50);
    // Authentication itself succeeds; the run must stop before the batch request leaves, with a
    // message that names the header.
    EXPECT_TRUE(server.requestsTo(kFailover).empty());
    EXPECT_NE(child.err.find("\"Authorization\""), std::string::npos) << child.err;
}

// --- No credential on standard error ----------------------------------------

struct LeakCase {
    const char* name;
    // Sets the simulator's answers before the run; an empty body keeps the normal ones.
    std::function<void(sim::MockStorageManager&)> arrange;
    int exitStatus;
    // Puts the login into the address too, which then could show up wherever a URL is printed.
    bool credentialsInUri = false;
    // Shortens the time limit so that a slow answer runs into it.
    bool shortLimit = false;
};

class NoCredentialShownTest : public ClientTest, public ::testing::WithParamInterface<LeakCase> {};

TEST_P(NoCredentialShownTest, TraceAndMessagesHideEveryCredential) {
    const LeakCase& c = GetParam();
    c.arrange(sim_);
    if (c.shortLimit) {
        // Far below the 1500 ms delay of the slow answers, while an undelayed reply still fits.
        settings_.http().timeLimit = std::chrono::milliseconds(300);
    }
    settings_.trace(true);
    std::string uri = sim_.baseUrl();
    if (c.credentialsInUri) {
        // Inserts the login just after the two slashes: find gives the position of the first one,
        // and adding 2 steps over both.
        uri.replace(uri.find("//") + 2, 0, std::string(kUser) + ":" + kPassword + "@");
    }
    // Two accounts with a batch size of 1 make two batches, so a scenario can let the first pass
    // and fail the second.
    const ChildOutcome child = runInChild({.function = "performOperation",
                                           .uri = uri,
                                           .user = kUser,
                                           .password = kPassword,
                                           .accounts = {"a", "b"},
                                           .failover = true,
                                           .batchSize = 1},
                                          settings_.http());
    EXPECT_EQ(child.status, c.exitStatus) << child.err;
    // Without any output the search below would succeed without having checked anything.
    EXPECT_FALSE(child.err.empty());
    // Adding 6 skips the word "Basic" and its space, so the encoded credentials are found even
    // where they stand without the scheme.
    for (const std::string secret :
         {kPassword, kClientSecret, kAccessToken, kUserBasic + 6, kClientBasic + 6}) {
        EXPECT_EQ(child.err.find(secret), std::string::npos) << secret << " in:\n" << child.err;
    }
}

// A server may repeat credentials in its reply, and the trace and error messages quote replies;
// this body puts both secrets there.
const std::string kEchoSecrets =
    R"({"client_id":"client-0001","client_secret":"client-secret-0001",)"
    R"("access_token":"access-token-0001"})";

// Server errors are set as defaults because they are retried and must keep failing. The 401 and
// 429 answers are scripted once: were they retried, the next attempt would get the normal answer
// and the expected exit status would not be reached.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, NoCredentialShownTest,
    ::testing::Values(
        LeakCase{"Success", [](auto&) {}, 0},
        LeakCase{"UserRefused",
                 [](auto& s) { s.script(kUsersMe, {{.status = 401, .body = "{}"}}); }, 50},
        LeakCase{"ClientServerErrors",
                 [](auto& s) { s.setDefault(kClients, {.status = 500, .body = kEchoSecrets}); },
                 50},
        LeakCase{"ClientOddReply",
                 [](auto& s) {
                     // Not JSON at all: values without quotes, blanks around the colon, a line
                     // break before the value and a string left open. Masking has to work on the
                     // raw text, since there is nothing to decode.
                     s.script(kClients, {{.status = 200,
                                          .body = "client_secret: x, \"client_secret\": "
                                                  "client-secret-0001 , \"access_token\" :\n"
                                                  "\"access-token-0001"}});
                 },
                 50},
        LeakCase{"TokenRefused", [](auto& s) { s.script(kToken, {{.status = 401, .body = "{}"}}); },
                 50},
        LeakCase{"TokenNotJson",
                 [](auto& s) {
                     // The value has no quotes and ends at a line break, with other text after it.
                     s.script(kToken, {{.status = 200,
                                        .body = "\"access_token\": access-token-0001\n<html>"}});
                 },
                 50},
        LeakCase{"BatchTooMany",
                 [](auto& s) { s.script(kFailover, {{.status = 429, .body = kEchoSecrets}}); },
                 110},
        LeakCase{"BatchServerErrors",
                 [](auto& s) { s.setDefault(kFailover, {.status = 503, .body = kEchoSecrets}); },
                 50},
        LeakCase{
            "BatchUndecodable",
            [](auto& s) { s.script(kFailover, {{.status = 200, .body = "[" + kEchoSecrets}}); },
            50},
        LeakCase{"SecondBatchTimesOut",
                 [](auto& s) {
                     // Every attempt of the second batch is slow, so that none
                     // fits in what the first one left of the time limit.
                     const sim::ScriptedAnswer slow{.status = 200, .body = "{}", .delayMs = 1500};
                     // Every attempt uses up one scripted answer. With fewer slow ones, a later
                     // attempt would get the quick normal reply and the batch could still succeed.
                     s.script(kFailover, {{.status = 200, .body = "{}"}, slow, slow, slow, slow});
                 },
                 50, false, true},
        LeakCase{"CredentialsInUri", [](auto&) {}, 0, true},
        LeakCase{"CredentialsInUriRefused",
                 [](auto& s) { s.setDefault(kUsersMe, {.status = 503, .body = "{}"}); }, 50, true}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace

#include "client/failover-req.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "client/http-chars.h"
#include "client/masking.h"
#include "common/format.h"
#include "gateway/batches.h"
#include "text/url.h"

namespace {

constexpr std::string_view kAcceptEncoding = "gzip, identity";
constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
constexpr std::string_view kProgramName = "norvane-ulvo-failover";

// A piece of outside text as a message may show it: no credential of the run.
std::string shownOutside(std::string_view text) {
    return maskKnownCredentials(text);
}

// A URL as a message shows it: its user-info password and every credential
// of the run masked.
std::string shownUrl(std::string_view url) {
    return shownOutside(displayUrl(url));
}

// A request ready for httpSetAuth. Errors: method is not a token, or url holds
// a control character or does not parse as a URL. A URL that parses but cannot
// be used (no host, another scheme) fails when it is sent.
Result<HttpRequest> newRequest(std::string_view method, std::string_view url,
                               std::optional<std::string> body) {
    if (!isToken(method)) {
        return std::unexpected(errorf("invalid method {}", quote(method)));
    }
    if (hasControlCharacter(url)) {
        return std::unexpected(
            errorf("invalid URL {}: it holds a control character", quote(shownUrl(url))));
    }
    if (Result<Url> parsed = parseUrl(url); !parsed) {
        return std::unexpected(wrapf(parsed.error(), "cannot parse the URL {}: {}",
                                     quote(shownUrl(url)), parsed.error()));
    }
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.body = std::move(body);
    return req;
}

// Trace lines and messages are built from our own wording and from outside
// pieces (a URL, a reply's text, what the HTTP library says), each of which is
// masked before it is placed (shownUrl, shownResponseText, shownOutside, and
// the lower layers for their own errors); the wording is never masked.

void traceDump(std::string_view text) {
    if (traceEnabled()) {
        writeStderr(text);
    }
}

HttpOutcome failure(std::int64_t code, Error error) {
    return {code, std::move(error)};
}

// Ends the process with status 50 and message.
[[noreturn]] void dieHttp(const std::string& message) {
    dief(kExitHttp, "{}", message);
}

// A reply body as trace lines and messages show it: secret values masked,
// and every credential of the run. Its secret members' values are credentials
// of the run from now on.
std::string shownResponseText(std::string_view body) {
    learnCredentialsFrom(body);
    return shownOutside(maskedResponseText(body));
}

bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

// One request of a helper: the target and credentials, the body, the
// Content-Type ("" for none) and the word that starts its trace line.
struct Call {
    std::string_view method;
    const Endpoint& endpoint;
    std::optional<std::string> body;
    std::string_view contentType;
    std::string_view traceName;
};

// Where an exchange stopped: the request could not be built, no response came,
// or the response's body could not be read.
enum class ExchangeStage { kBuild, kSend, kRead };

struct ExchangeFailure {
    ExchangeStage stage;
    Error error;
};

// An answer read whole, its body also as trace lines and messages show it.
struct Reply {
    int status = 0;
    std::string body;
    std::string shown;
};

// Builds the request of call with its credentials and header fields, traces it
// and sends it through a per-call client. Errors: ExchangeStage::kBuild with
// the reason it cannot be built, ExchangeStage::kSend with the client's error.
std::expected<HttpResponse, ExchangeFailure> sendRequest(Call call, const HttpSettings& http) {
    Result<HttpRequest> req = newRequest(call.method, call.endpoint.Url, std::move(call.body));
    if (!req) {
        return std::unexpected(ExchangeFailure{ExchangeStage::kBuild, std::move(req.error())});
    }
    httpSetAuth(*req, call.endpoint);
    if (!call.contentType.empty()) {
        req->setHeader("Content-type", call.contentType);
    }
    req->setHeader("Accept-Encoding", kAcceptEncoding);
    traceDump(fmt::format("{} {} {}\n", call.traceName, shownUrl(call.endpoint.Url),
                          requestSummary(*req)));
    Result<HttpResponse> resp = newPerCallClient(http).Do(std::move(*req));
    if (!resp) {
        return std::unexpected(ExchangeFailure{ExchangeStage::kSend, std::move(resp.error())});
    }
    return std::move(*resp);
}

// The whole body of resp and its shown text. Error: readHttpResponse's.
Result<Reply> readReply(const HttpResponse& resp) {
    TRY_ASSIGN(std::string body, readHttpResponse(resp));
    std::string shown = shownResponseText(body);
    return Reply{.status = resp.status, .body = std::move(body), .shown = std::move(shown)};
}

// sendRequest, then readReply. Errors: those of sendRequest, and
// ExchangeStage::kRead with the read error.
std::expected<Reply, ExchangeFailure> exchange(Call call, const HttpSettings& http) {
    std::expected<HttpResponse, ExchangeFailure> resp = sendRequest(std::move(call), http);
    if (!resp) {
        return std::unexpected(std::move(resp.error()));
    }
    Result<Reply> reply = readReply(*resp);
    if (!reply) {
        return std::unexpected(ExchangeFailure{ExchangeStage::kRead, std::move(reply.error())});
    }
    return std::move(*reply);
}

// Fills response from body; an empty body leaves it untouched. Error: the
// decoder's.
Result<void> decodeUnlessEmpty(std::string_view body, const JsonFields& response) {
    if (body.empty()) {
        return {};
    }
    return unmarshalJson(body, response);
}

// Whether status 400 with one of the two service reasons gets an outcome code
// of its own (600, 601) or keeps 400.
enum class ReasonCodes { kMapped, kKept };

// The outcome of an answer that is not 2xx: 429 with the shown body as its
// error, any other status with the text of the service's error body.
HttpOutcome refusal(const Reply& reply, ReasonCodes reasons) {
    if (reply.status == 429) {
        return failure(429, Error(reply.shown));
    }
    ErrorInfo info = getErrorInfoJson(reply.body);
    std::int64_t code = reply.status;
    if (reasons == ReasonCodes::kMapped && reply.status == 400) {
        if (info.reason == "BackendTypeMandateErr") {
            code = kOutcomeBackendTypeMandate;
        } else if (info.reason == "InvalidBackendTypeErr") {
            code = kOutcomeInvalidBackendType;
        }
    }
    return failure(code, info.error);
}

// A query escape of text: unreserved bytes as they are, a blank as "+",
// everything else as %XX.
std::string queryEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
            c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

// text with each %XX escape decoded; a "%" that starts none stays.
std::string percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] == '%' && pos + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[pos + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[pos + 2]))) {
            decoded +=
                static_cast<char>(std::stoi(std::string(text.substr(pos + 1, 2)), nullptr, 16));
            pos += 2;
        } else {
            decoded += text[pos];
        }
    }
    return decoded;
}

// The token type with its first "bearer" written "Bearer", a blank and the token.
std::string tokenText(const PasswordResponse& token) {
    std::string type = token.Type;
    if (const std::size_t at = type.find("bearer"); at != std::string::npos) {
        type.replace(at, 6, "Bearer");
    }
    return type + " " + token.AccessToken;
}

}  // namespace

HttpOutcome httpSendJsonNoDie(std::string_view method, const JsonRequest& request,
                              const JsonFields& response, const Endpoint& endpoint,
                              const HttpSettings& http) {
    const std::string url = shownUrl(endpoint.Url);
    Result<std::string> json = marshalJson(request.fields);
    if (!json) {
        return failure(-1, wrapf(json.error(), "json.Marshal() failed: {}", json.error()));
    }
    const std::expected<Reply, ExchangeFailure> reply = exchange({.method = method,
                                                                  .endpoint = endpoint,
                                                                  .body = std::move(*json),
                                                                  .contentType = kJsonContentType,
                                                                  .traceName = method},
                                                                 http);
    if (!reply) {
        const auto& [stage, error] = reply.error();
        switch (stage) {
            case ExchangeStage::kBuild:
                return failure(-1, wrapf(error, "http.NewRequest() failed: {}", error));
            case ExchangeStage::kSend:
                return failure(
                    -1, wrapf(error, "{} '{}' failed ({}): {}", method, url,
                              shownOutside(recordValueText(request.fields, request.byReference)),
                              error));
            case ExchangeStage::kRead:
                if (http.observer != nullptr) {
                    http.observer->replyLost();
                }
                countLostReply();
                return failure(-1, wrapf(error, "{} '{}' failed: can't read a response: {}", method,
                                         url, error));
        }
        std::unreachable();
    }
    traceDump(fmt::format("{} returned HTTP/{} {}\n", method, reply->status, reply->shown));

    if (!isSuccess(reply->status)) {
        return refusal(*reply, ReasonCodes::kMapped);
    }
    if (Result<void> decoded = decodeUnlessEmpty(reply->body, response); !decoded) {
        return failure(reply->status,
                       wrapf(decoded.error(), "{} '{}' return not a valid json: {}\nresponse:\n{}",
                             method, url, decoded.error(), reply->shown));
    }
    return {reply->status, std::nullopt};
}

HttpOutcome httpGetJsonNoDie(const Endpoint& endpoint, const JsonFields& response,
                             const HttpSettings& http) {
    const std::string url = shownUrl(endpoint.Url);
    const std::expected<Reply, ExchangeFailure> reply = exchange({.method = "GET",
                                                                  .endpoint = endpoint,
                                                                  .body = std::nullopt,
                                                                  .contentType = "",
                                                                  .traceName = "GET"},
                                                                 http);
    if (!reply) {
        const auto& [stage, error] = reply.error();
        switch (stage) {
            case ExchangeStage::kBuild:
                return failure(-1, wrapf(error, "http.NewRequest() failed: {}", error));
            case ExchangeStage::kSend:
                return failure(-1, wrapf(error, "GET '{}' failed: {}", url, error));
            case ExchangeStage::kRead:
                return failure(
                    -1, wrapf(error, "GET '{}' failed: can't read a response: {}", url, error));
        }
        std::unreachable();
    }
    traceDump(fmt::format("HTTP/{} {}\n", reply->status, reply->shown));

    if (!isSuccess(reply->status)) {
        return refusal(*reply, ReasonCodes::kKept);
    }
    if (Result<void> decoded = decodeUnlessEmpty(reply->body, response); !decoded) {
        return failure(reply->status,
                       wrapf(decoded.error(),
                             "GET '{}' returned not a valid json: status={}, err={}\nresponse:\n{}",
                             url, reply->status, decoded.error(), reply->shown));
    }
    return {reply->status, std::nullopt};
}

void httpGetJson(const Endpoint& endpoint, const JsonFields& response, const HttpSettings& http) {
    const HttpOutcome outcome = httpGetJsonNoDie(endpoint, response, http);
    if (outcome.error) {
        httpDief(outcome.code, "{}", *outcome.error);
    }
}

// Unlike the JSON helpers, this one ends the process on every failure, and it
// reads the body of a 200 answer only.
void httpPostForm(const Endpoint& endpoint, const Form& form, const JsonFields& response,
                  const HttpSettings& http) {
    const std::string url = shownUrl(endpoint.Url);
    const std::expected<HttpResponse, ExchangeFailure> resp =
        sendRequest({.method = "POST",
                     .endpoint = endpoint,
                     .body = formEncode(form),
                     .contentType = "application/x-www-form-urlencoded",
                     .traceName = "POST/form"},
                    http);
    if (!resp) {
        const auto& [stage, error] = resp.error();
        if (stage == ExchangeStage::kBuild) {
            dieHttp(fmt::format("http.NewRequest() failed: {}", error));
        }
        dieHttp(fmt::format("POST '{}' failed: {}", url, error));
    }
    traceDump(fmt::format("HTTP/{}\n", resp->status));
    if (resp->status != 200) {
        dieHttp(fmt::format("POST form {} has failed {}({})", url, shownOutside(resp->statusText),
                            resp->status));
    }
    const Result<Reply> reply = readReply(*resp);
    if (!reply) {
        dieHttp(fmt::format("POST '{}' failed: can't read a response: {}", url, reply.error()));
    }
    traceDump(fmt::format("{}\n\n", reply->shown));
    if (Result<void> decoded = unmarshalJson(reply->body, response); !decoded) {
        dieHttp(fmt::format("POST {} returned not a valid json: {}\nresponse:\n{}\n", url,
                            decoded.error(), reply->shown));
    }
}

std::string formEncode(const Form& form) {
    std::string encoded;
    for (const auto& [name, value] : form) {
        if (!encoded.empty()) {
            encoded += '&';
        }
        encoded += queryEscape(name) + "=" + queryEscape(value);
    }
    return encoded;
}

ErrorInfo getErrorInfoJson(std::string_view body) {
    ServiceError record;
    if (Result<void> decoded = unmarshalJson(body, record.jsonFields()); !decoded) {
        return {"",
                errorf("not a valid error response: {}", shownOutside(maskedResponseText(body)))};
    }
    const ServiceErrorBody& e = record.Error;
    const std::string_view message = !e.Details.Info.empty() ? e.Details.Info
                                     : !e.Message.empty()    ? e.Message
                                                             : body;
    return {e.Reason, Error(shownOutside(maskedResponseText(message)))};
}

ExitStatus exitStatusForOutcome(std::int64_t code) {
    switch (code) {
        case 429:
            return kExitTooManyRequests;
        case kOutcomeInvalidBackendType:
            return kExitInvalidBackendType;
        case kOutcomeBackendTypeMandate:
            return kExitBackendTypeMandate;
        default:
            return kExitHttp;
    }
}

std::string getUserTokenCloud(std::string_view uri, std::string_view user,
                              std::string_view password, const HttpSettings& http) {
    const std::string base(uri);
    addKnownBasicCredentials(user, password);
    if (const auto uriPassword = userInfoPasswordSpan(uri)) {
        addKnownCredential(percentDecoded(uri.substr(uriPassword->offset, uriPassword->size)));
    }
    traceProgressf("getting tenant ID and IdP ID");
    MyTenantIdResponse me;
    httpGetJson({.Url = base + "/api/2/users/me",
                 .Token = "",
                 .AuthType = AuthPassword,
                 .Login = std::string(user),
                 .Password = std::string(password)},
                me.jsonFields(), http);

    ApiClientRequest registration{.Type = "agent",
                                  .TenantId = me.TenantId,
                                  .AuthMethod = "client_secret_basic",
                                  .Data = {.Name = std::string(kProgramName)}};
    traceProgressf("getting APIv2 client");
    ApiClientResponse client;
    const HttpOutcome registered =
        httpSendJsonNoDie("POST", jsonByReference(registration), client.jsonFields(),
                          {.Url = base + "/api/2/clients",
                           .Token = "",
                           .AuthType = AuthPassword,
                           .Login = std::string(user),
                           .Password = std::string(password)},
                          http);
    if (registered.error) {
        httpDief(registered.code, "{}", *registered.error);
    }
    addKnownBasicCredentials(client.Id, client.Secret);

    PasswordResponse token;
    httpPostForm({.Url = base + "/api/2/idp/token",
                  .Token = "",
                  .AuthType = AuthClientSecret,
                  .Login = client.Id,
                  .Password = client.Secret},
                 {{"grant_type", "client_credentials"}}, token.jsonFields(), http);
    addKnownCredential(token.AccessToken);
    traceProgressf("successfully obtained access token from cloud");
    return tokenText(token);
}

namespace {

// observer, or one that hears nothing when it is null.
OperationObserver& orNobody(OperationObserver* observer) {
    static OperationObserver nobody;
    return observer != nullptr ? *observer : nobody;
}

// Sends one batch. Errors as httpSendJsonNoDie.
HttpOutcome sendBatch(const Endpoint& endpoint, std::span<const std::string> accountIds,
                      const HttpSettings& http) {
    OperationRequest request{.AccountIds = {accountIds.begin(), accountIds.end()}};
    OperationResponse response;
    return httpSendJsonNoDie("POST", jsonByValue(request), response.jsonFields(), endpoint, http);
}

}  // namespace

std::string_view batchOutcomeName(BatchOutcome outcome) {
    switch (outcome) {
        case BatchOutcome::kAccepted:
            return "accepted";
        case BatchOutcome::kRefused:
            return "refused";
        case BatchOutcome::kUnknown:
            return "unknown";
        case BatchOutcome::kNotSent:
            return "not_sent";
    }
    std::unreachable();
}

BatchOutcome batchOutcomeOf(const HttpOutcome& outcome, bool lost) {
    if (lost || (outcome.error && isSuccess(static_cast<int>(outcome.code)))) {
        return BatchOutcome::kUnknown;
    }
    if (!outcome.error) {
        return BatchOutcome::kAccepted;
    }
    return outcome.code > 0 ? BatchOutcome::kRefused : BatchOutcome::kNotSent;
}

void doOperation(const Endpoint& endpoint, std::span<const std::string> accountIds,
                 const HttpSettings& http, OperationObserver* observer) {
    const HttpOutcome outcome = sendBatch(endpoint, accountIds, http);
    if (outcome.error) {
        orNobody(observer).batchFailed(outcome.code);
        httpDief(outcome.code, "{}", *outcome.error);
    }
    traceProgressf("request has been accepted");
}

void performOperation(std::string_view uri, std::string_view user, std::string_view password,
                      const std::vector<std::string>& accounts, bool failover,
                      std::int64_t batchSize, const HttpSettings& http,
                      OperationObserver* observer) {
    if (accounts.empty()) {
        dief(kExitConfig, "no accounts provided");
    }
    OperationObserver& told = orNobody(observer);
    traceProgressf("Authenticating with Storage Manager...");
    setOutOfMemoryExit(kExitHttp, "authenticating with Storage Manager");
    told.authenticating();
    const std::string token = getUserTokenCloud(uri, user, password, http);
    const std::string url =
        std::string(uri) + (failover ? "/api/infra_manager/v1/accounts:failover"
                                     : "/api/infra_manager/v1/accounts:fallback");
    traceProgressf("Processing {} accounts in batches of {}...", accounts.size(), batchSize);
    const std::vector<Batch> batches = splitIntoBatches(accounts.size(), batchSize);
    const auto batchCount = static_cast<std::int64_t>(batches.size());
    const Endpoint endpoint{
        .Url = url, .Token = token, .AuthType = AuthToken, .Login = "", .Password = ""};
    std::size_t processed = 0;
    for (const Batch& batch : batches) {
        setOutOfMemoryExit(kExitHttp, "sending batch", batch.number);
        traceProgressf("Processing batch {}/{} ({} accounts)...", batch.number, batches.size(),
                       batch.size());
        const std::span<const std::string> ids =
            std::span(accounts).subspan(batch.begin, batch.size());
        told.batchSending({.number = batch.number,
                           .batches = batchCount,
                           .submitted = static_cast<std::int64_t>(processed),
                           .inBatch = static_cast<std::int64_t>(batch.size()),
                           .total = static_cast<std::int64_t>(accounts.size())},
                          ids);
        const std::uint64_t lostBefore = lostReplies();
        const HttpOutcome outcome = sendBatch(endpoint, ids, http);
        told.batchResult(batch.number, batchOutcomeOf(outcome, lostReplies() != lostBefore),
                         outcome.code, outcome.error ? outcome.error->message() : "");
        if (outcome.error) {
            told.batchFailed(outcome.code);
            httpDief(outcome.code, "{}", *outcome.error);
        }
        traceProgressf("request has been accepted");
        told.batchAccepted();
        traceProgressf("Batch {} completed successfully", batch.number);
        processed += batch.size();
    }
    traceProgressf("Operation completed successfully: {} accounts processed", processed);
}

/*
 * Obtains an access token from the Storage Manager and uses it to post the accounts to fail over
 * or back, batch by batch. performOperation drives the run: getUserTokenCloud makes three calls,
 * each needing the reply before it, and doOperation then sends each batch. Below them, the NoDie
 * helpers return an HttpOutcome for the caller to judge, while httpGetJson and httpPostForm handle
 * errors themselves. Replies reach traces and messages in masked form, which works only for
 * credentials already registered, so each new secret is registered before the next call.
 */
#include "cmd/norvane-ulvo-failover/failover-req.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cmd/norvane-ulvo-failover/batches.h"
#include "cmd/norvane-ulvo-failover/http-chars.h"
#include "cmd/norvane-ulvo-failover/masking.h"
#include "cmd/norvane-ulvo-failover/url.h"
#include "common/format.h"

namespace {

// Sent with each request built here; readHttpResponse unpacks a body only when its
// Content-Encoding is exactly "gzip".
constexpr std::string_view kAcceptEncoding = "gzip, identity";
// The name under which getUserTokenCloud registers its API client with the service.
constexpr std::string_view kProgramName = "norvane-ulvo-failover";

// A request ready for httpSetAuth. Errors: method is not a token, or url holds
// a control character or does not parse as a URL. A URL that parses but cannot
// be used (no host, another scheme) fails when it is sent.
Result<HttpRequest> newRequest(std::string_view method, std::string_view url,
                               std::optional<std::string> body) {
    if (method.empty() || !std::ranges::all_of(method, isTokenCharacter)) {
        return std::unexpected(errorf("invalid method {}", quote(method)));
    }
    // Checked before parsing so that a stray line end or similar gets a message of its own.
    if (hasControlCharacter(url)) {
        return std::unexpected(
            errorf("invalid URL {}: it holds a control character", quote(displayUrl(url))));
    }
    // The parse is only a check: its result is dropped and the request keeps the URL text as
    // given.
    if (Result<Url> parsed = parseUrl(url); !parsed) {
        return std::unexpected(wrapf(parsed.error(), "cannot parse the URL {}: {}",
                                     quote(displayUrl(url)), parsed.error()));
    }
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.body = std::move(body);
    return req;
}

// Masks only what has been registered by now, so a credential must be registered before the first
// trace that could show it.
void traceDump(std::string_view text) {
    if (traceEnabled()) {
        writeStderr(maskKnownCredentials(text));
    }
}

// The outcome of a failed call; its text shows no credential of the run.
HttpOutcome failure(std::int64_t code, const Error& error) {
    return {code, Error::wrap(error, maskKnownCredentials(error.message()))};
}

// Ends the process with status 50 and message, which shows no credential of the run.
[[noreturn]] void dieHttp(const std::string& message) {
    // The message goes in as an argument, not as the format string, because reply text and URLs
    // may hold braces.
    dief(kExitHttp, "{}", maskKnownCredentials(message));
}

// A reply body as trace lines and messages show it: secret members masked.
// Their values are credentials of the run from now on.
std::string shownResponseText(std::string_view body) {
    learnCredentialsFrom(body);
    return maskedResponseText(body);
}

bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

// Any status but 2xx and 429: the service's error text, and for a JSON send
// the two reasons that have outcome codes of their own.
HttpOutcome serviceFailure(int status, std::string_view body, bool mapReasons) {
    // A body that is no valid error record yields an empty reason, so the code then stays the HTTP
    // status. With mapReasons, a 400 whose reason is "InvalidBackendTypeErr" becomes
    // kOutcomeInvalidBackendType; the same reason under a 409, or without mapReasons, keeps the
    // plain status.
    ErrorInfo info = getErrorInfoJson(body);
    std::int64_t code = status;
    if (mapReasons && status == 400 && info.reason == "BackendTypeMandateErr") {
        code = kOutcomeBackendTypeMandate;
    } else if (mapReasons && status == 400 && info.reason == "InvalidBackendTypeErr") {
        code = kOutcomeInvalidBackendType;
    }
    return failure(code, info.error);
}

// A query escape of text: unreserved bytes as they are, a blank as "+",
// everything else as %XX.
std::string queryEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The cast matters: std::isalnum is undefined for a negative char, which bytes above 0x7F
        // can be. As an example, "a b&c" becomes "a+b%26c".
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
        // Both digits must lie inside text: "%41" has size 3, so at position 0 the test is 2 < 3
        // and it decodes to "A", while "%4" gives 2 < 2 and stays as it is.
        if (text[pos] == '%' && pos + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[pos + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[pos + 2]))) {
            decoded +=
                static_cast<char>(std::stoi(std::string(text.substr(pos + 1, 2)), nullptr, 16));
            // Together with the loop's own step this passes the whole escape, so decoded bytes are
            // not looked at again: "%2541" becomes "%41", not "A".
            pos += 2;
        } else {
            decoded += text[pos];
        }
    }
    return decoded;
}

// The token type with its first "bearer" written "Bearer", a blank and the token.
std::string tokenText(const PasswordResponse& token) {
    // The result goes into an Endpoint with AuthToken, which sends Token unchanged as the
    // Authorization value, so the type has to be part of it here. The search is case-sensitive:
    // "bearer" with token "abc" gives "Bearer abc", and a type already written "Bearer" is left
    // alone.
    std::string type = token.Type;
    if (const std::size_t at = type.find("bearer"); at != std::string::npos) {
        type.replace(at, 6, "Bearer");
    }
    return type + " " + token.AccessToken;
}

}  // namespace

// Callers must test the error, not the code. The code is -1 when no request could be built or no
// complete reply was read, and the HTTP status otherwise, so a 200 whose body does not decode
// comes back as code 200 with an error.
HttpOutcome httpSendJsonNoDie(std::string_view method, const JsonRequest& request,
                              const JsonFields& response, const Endpoint& endpoint) {
    // For messages and traces only; the request itself goes to endpoint.Url.
    const std::string url = displayUrl(endpoint.Url);
    Result<std::string> json = marshalJson(request.fields);
    if (!json) {
        return failure(-1, wrapf(json.error(), "json.Marshal() failed: {}", json.error()));
    }
    Result<HttpRequest> req = newRequest(method, endpoint.Url, std::move(*json));
    if (!req) {
        return failure(-1, wrapf(req.error(), "http.NewRequest() failed: {}", req.error()));
    }
    httpSetAuth(*req, endpoint);
    req->setHeader("Content-type", "application/json; charset=utf-8");
    req->setHeader("Accept-Encoding", kAcceptEncoding);
    // Has to come before the send, which moves the request away.
    traceDump(fmt::format("{} {} {}\n", method, url, requestSummary(*req)));

    Result<HttpResponse> resp = newPerCallClient().Do(std::move(*req));
    if (!resp) {
        return failure(-1,
                       wrapf(resp.error(), "{} '{}' failed ({}): {}", method, url,
                             recordValueText(request.fields, request.byReference), resp.error()));
    }
    Result<std::string> body = readHttpResponse(*resp);
    if (!body) {
        // The head of a reply has arrived, so the service may already have acted on the request
        // although its answer is unknown. The GET helper makes no such report.
        statusReplyLost();
        return failure(-1, wrapf(body.error(), "{} '{}' failed: can't read a response: {}", method,
                                 url, body.error()));
    }
    const std::string shown = shownResponseText(*body);
    traceDump(fmt::format("{} returned HTTP/{} {}\n", method, resp->status, shown));

    if (isSuccess(resp->status)) {
        // An empty 2xx body counts as success and leaves the response fields as they were.
        if (!body->empty()) {
            if (Result<void> decoded = unmarshalJson(*body, response); !decoded) {
                return failure(
                    resp->status,
                    wrapf(decoded.error(), "{} '{}' return not a valid json: {}\nresponse:\n{}",
                          method, url, decoded.error(), shown));
            }
        }
        return {resp->status, std::nullopt};
    }
    if (resp->status == 429) {
        // The body of a 429 is passed on whole in its masked form, without looking for an error
        // record in it; exitStatusForOutcome gives this code an exit status of its own.
        return failure(429, Error(shown));
    }
    return serviceFailure(resp->status, *body, true);
}

// Follows the same outcome rules as httpSendJsonNoDie, except that the two backend type reasons
// are not mapped: a 400 stays 400 whatever its reason.
HttpOutcome httpGetJsonNoDie(const Endpoint& endpoint, const JsonFields& response) {
    const std::string url = displayUrl(endpoint.Url);
    Result<HttpRequest> req = newRequest("GET", endpoint.Url, std::nullopt);
    if (!req) {
        return failure(-1, wrapf(req.error(), "http.NewRequest() failed: {}", req.error()));
    }
    httpSetAuth(*req, endpoint);
    req->setHeader("Accept-Encoding", kAcceptEncoding);
    traceDump(fmt::format("GET {} {}\n", url, requestSummary(*req)));

    Result<HttpResponse> resp = newPerCallClient().Do(std::move(*req));
    if (!resp) {
        return failure(-1, wrapf(resp.error(), "GET '{}' failed: {}", url, resp.error()));
    }
    Result<std::string> body = readHttpResponse(*resp);
    if (!body) {
        return failure(-1, wrapf(body.error(), "GET '{}' failed: can't read a response: {}", url,
                                 body.error()));
    }
    const std::string shown = shownResponseText(*body);
    traceDump(fmt::format("HTTP/{} {}\n", resp->status, shown));

    if (isSuccess(resp->status)) {
        if (!body->empty()) {
            if (Result<void> decoded = unmarshalJson(*body, response); !decoded) {
                return failure(
                    resp->status,
                    wrapf(decoded.error(),
                          "GET '{}' returned not a valid json: status={}, err={}\nresponse:\n{}",
                          url, resp->status, decoded.error(), shown));
            }
        }
        return {resp->status, std::nullopt};
    }
    if (resp->status == 429) {
        return failure(429, Error(shown));
    }
    return serviceFailure(resp->status, *body, false);
}

// Returns nothing to check: an error goes to httpDief with its outcome code, so use
// httpGetJsonNoDie where the caller wants to handle it.
void httpGetJson(const Endpoint& endpoint, const JsonFields& response) {
    const HttpOutcome outcome = httpGetJsonNoDie(endpoint, response);
    if (outcome.error) {
        httpDief(outcome.code, "{}", *outcome.error);
    }
}

// Stricter than the JSON helpers: only status 200 is accepted, and an empty body is an error
// because it is not valid JSON. Every failure ends the process through dieHttp, without a separate
// exit status for 429.
void httpPostForm(const Endpoint& endpoint, const Form& form, const JsonFields& response) {
    const std::string url = displayUrl(endpoint.Url);
    Result<HttpRequest> req = newRequest("POST", endpoint.Url, formEncode(form));
    if (!req) {
        dieHttp(fmt::format("http.NewRequest() failed: {}", req.error()));
    }
    httpSetAuth(*req, endpoint);
    req->setHeader("Content-type", "application/x-www-form-urlencoded");
    req->setHeader("Accept-Encoding", kAcceptEncoding);
    traceDump(fmt::format("POST/form {} {}\n", url, requestSummary(*req)));

    Result<HttpResponse> resp = newPerCallClient().Do(std::move(*req));
    if (!resp) {
        dieHttp(fmt::format("POST '{}' failed: {}", url, resp.error()));
    }
    traceDump(fmt::format("HTTP/{}\n", resp->status));
    // Decided before the body is read, so the message carries the status alone. As statusText
    // already holds the code, a refused login reads "has failed 401 Unauthorized(401)".
    if (resp->status != 200) {
        dieHttp(fmt::format("POST form {} has failed {}({})", url, resp->statusText, resp->status));
    }
    Result<std::string> body = readHttpResponse(*resp);
    if (!body) {
        dieHttp(fmt::format("POST '{}' failed: can't read a response: {}", url, body.error()));
    }
    const std::string shown = shownResponseText(*body);
    traceDump(fmt::format("{}\n\n", shown));
    if (Result<void> decoded = unmarshalJson(*body, response); !decoded) {
        dieHttp(fmt::format("POST {} returned not a valid json: {}\nresponse:\n{}\n", url,
                            decoded.error(), shown));
    }
}

// Keeps the order of the form's fields. Each pair adds at least "=", so a non-empty result
// reliably means that a separator is due, even after a pair with an empty name and value.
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

// A member of the wrong type makes the whole record count as invalid, even if its reason could be
// read; the reason is then empty and the masked body becomes the text.
ErrorInfo getErrorInfoJson(std::string_view body) {
    ServiceError record;
    if (Result<void> decoded = unmarshalJson(body, record.jsonFields()); !decoded) {
        return {"", errorf("not a valid error response: {}", maskedResponseText(body))};
    }
    const ServiceErrorBody& e = record.Error;
    // Takes the most specific text there is: the detail's info, else the message, else the whole
    // masked body. The last case also covers valid JSON without these members, such as "{}".
    std::string message = !e.Details.Info.empty() ? e.Details.Info
                          : !e.Message.empty()    ? e.Message
                                                  : maskedResponseText(body);
    return {e.Reason, Error(std::move(message))};
}

// The default covers the -1 of a call without a usable reply, other HTTP statuses such as 503, and
// a 2xx whose body did not decode.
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

// Asks for the user's tenant, registers an API client in that tenant, then trades the client's id
// and secret for a token. Paths are appended to uri as it stands, so uri must come without a
// trailing slash. Each call registers another client.
std::string getUserTokenCloud(std::string_view uri, std::string_view user,
                              std::string_view password) {
    const std::string base(uri);
    // Registered before the first request, as its trace and error messages could already show
    // them.
    addKnownBasicCredentials(user, password);
    if (const auto uriPassword = userInfoPasswordSpan(uri)) {
        // A password inside the URI is registered in decoded form: "p%40ss" as "p@ss".
        addKnownCredential(percentDecoded(uri.substr(uriPassword->offset, uriPassword->size)));
    }
    traceProgressf("getting tenant ID and IdP ID");
    MyTenantIdResponse me;
    httpGetJson({.Url = base + "/api/2/users/me",
                 .Token = "",
                 .AuthType = AuthPassword,
                 .Login = std::string(user),
                 .Password = std::string(password)},
                me.jsonFields());

    ApiClientRequest registration{.Type = "agent",
                                  .TenantId = me.TenantId,
                                  .AuthMethod = "client_secret_basic",
                                  .Data = {.Name = std::string(kProgramName)}};
    traceProgressf("getting APIv2 client");
    ApiClientResponse client;
    // The field lists point into registration and client, so both must outlive the call; the
    // decoded reply lands directly in client.
    const HttpOutcome registered =
        httpSendJsonNoDie("POST", jsonByReference(registration), client.jsonFields(),
                          {.Url = base + "/api/2/clients",
                           .Token = "",
                           .AuthType = AuthPassword,
                           .Login = std::string(user),
                           .Password = std::string(password)});
    if (registered.error) {
        httpDief(registered.code, "{}", *registered.error);
    }
    // The new secret is used as the login of the next call, so it has to be known to the masking
    // by then.
    addKnownBasicCredentials(client.Id, client.Secret);

    PasswordResponse token;
    httpPostForm({.Url = base + "/api/2/idp/token",
                  .Token = "",
                  .AuthType = AuthClientSecret,
                  .Login = client.Id,
                  .Password = client.Secret},
                 {{"grant_type", "client_credentials"}}, token.jsonFields());
    addKnownCredential(token.AccessToken);
    traceProgressf("successfully obtained access token from cloud");
    return tokenText(token);
}

// Sends one batch as a single request. A returned call means only that the service accepted the
// request; nothing here waits for the accounts to change state.
void doOperation(const Endpoint& endpoint, std::span<const std::string> accountIds) {
    OperationRequest request{.AccountIds = {accountIds.begin(), accountIds.end()}};
    OperationResponse response;
    const HttpOutcome outcome =
        httpSendJsonNoDie("POST", jsonByValue(request), response.jsonFields(), endpoint);
    if (outcome.error) {
        // Reported before httpDief so that the status learns of the failed batch first.
        statusBatchFailed(outcome.code);
        httpDief(outcome.code, "{}", *outcome.error);
    }
    traceProgressf("request has been accepted");
}

void performOperation(std::string_view uri, std::string_view user, std::string_view password,
                      const std::vector<std::string>& accounts, bool failover,
                      std::int64_t batchSize) {
    // Checked before authentication, so an empty list costs no request and registers no client.
    if (accounts.empty()) {
        dief(kExitConfig, "no accounts provided");
    }
    traceProgressf("Authenticating with Storage Manager...");
    setRunStep(kExitHttp, "authenticating with Storage Manager");
    statusAuthenticating();
    const std::string token = getUserTokenCloud(uri, user, password);
    const std::string url =
        std::string(uri) + (failover ? "/api/infra_manager/v1/accounts:failover"
                                     : "/api/infra_manager/v1/accounts:fallback");
    traceProgressf("Processing {} accounts in batches of {}...", accounts.size(), batchSize);
    const std::vector<Batch> batches = splitIntoBatches(accounts.size(), batchSize);
    // One token serves all batches; it is not renewed between them.
    const Endpoint endpoint{
        .Url = url, .Token = token, .AuthType = AuthToken, .Login = "", .Password = ""};
    std::size_t processed = 0;
    // Batches go out one after another, and those accepted before a failed one are not undone.
    for (const Batch& batch : batches) {
        setRunStep(kExitHttp, "sending batch", batch.number);
        traceProgressf("Processing batch {}/{} ({} accounts)...", batch.number, batches.size(),
                       batch.size());
        // processed counts only the accounts of earlier batches here: with batches of 100, 100 and
        // 50 it is 0, 100 and 200.
        statusBatch({batch.number, static_cast<std::int64_t>(batches.size()),
                     static_cast<std::int64_t>(processed), static_cast<std::int64_t>(batch.size()),
                     static_cast<std::int64_t>(accounts.size())});
        doOperation(endpoint, std::span(accounts).subspan(batch.begin, batch.size()));
        statusBatchAccepted();
        traceProgressf("Batch {} completed successfully", batch.number);
        processed += batch.size();
    }
    traceProgressf("Operation completed successfully: {} accounts processed", processed);
}

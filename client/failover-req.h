// The Storage Manager client: request helpers with their error mapping,
// authentication and the batched failover or failback of accounts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/http-transport.h"
#include "client/json-codec.h"
#include "common/error.h"
#include "diag/diag.h"
#include "gateway/batches.h"

// The user's record, first authentication call.
struct MyTenantIdResponse {
    std::string TenantId;
    std::string IdPId;
    JsonFields jsonFields() { return {{"tenant_id", &TenantId}, {"idp_id", &IdPId}}; }
};

struct ApiClientRequestData {
    std::string Name;
    JsonFields jsonFields() { return {{"name", &Name}}; }
};

// The registration of an API client, second authentication call.
struct ApiClientRequest {
    std::string Type;
    std::string TenantId;
    std::string AuthMethod;
    ApiClientRequestData Data;
    JsonFields jsonFields() {
        return {{"type", &Type},
                {"tenant_id", &TenantId},
                {"token_endpoint_auth_method", &AuthMethod},
                {"data", nestedJson(Data)}};
    }
};

struct ApiClientResponse {
    std::string Id;
    std::string Secret;
    JsonFields jsonFields() { return {{"client_id", &Id}, {"client_secret", &Secret}}; }
};

// The token reply, third authentication call.
struct PasswordResponse {
    std::string AccessToken;
    std::string Type;
    std::string Error;
    std::string Description;
    JsonFields jsonFields() {
        return {{"access_token", &AccessToken},
                {"token_type", &Type},
                {"error", &Error},
                {"error_description", &Description}};
    }
};

// The body of one batch call.
struct OperationRequest {
    std::vector<std::string> AccountIds;
    JsonFields jsonFields() { return {{"account_ids", &AccountIds}}; }
};

// A batch reply: any JSON object, null or an empty body.
struct OperationResponse {
    JsonFields jsonFields() { return {}; }
};

// The service's error body: {"error": {"domain", "code", "reason", "message",
// "details": {"info"}}}, every member text.
using CodeWrapper = std::string;
struct ServiceErrorDetails {
    std::string Info;
    JsonFields jsonFields() { return {{"info", &Info}}; }
};
struct ServiceErrorBody {
    std::string Domain;
    CodeWrapper Code;
    std::string Reason;
    std::string Message;
    ServiceErrorDetails Details;
    JsonFields jsonFields() {
        return {{"domain", &Domain},
                {"code", &Code},
                {"reason", &Reason},
                {"message", &Message},
                {"details", nestedJson(Details)}};
    }
};
struct ServiceError {
    ServiceErrorBody Error;
    JsonFields jsonFields() { return {{"error", nestedJson(Error)}}; }
};

// A record sent as a JSON body, and how its caller handed it over, which shows
// in its default text: "&{...}" by reference, "{...}" by value.
struct JsonRequest {
    JsonFields fields;
    bool byReference = false;
};
template <typename Record>
JsonRequest jsonByReference(Record& record) {
    return {record.jsonFields(), true};
}
template <typename Record>
JsonRequest jsonByValue(Record& record) {
    return {record.jsonFields(), false};
}

// The outcome code of a request and its error, absent on success. Codes: -1 no
// status to report, the HTTP status, 600 and 601 for two service reasons.
struct HttpOutcome {
    std::int64_t code = -1;
    std::optional<Error> error;
};

inline constexpr std::int64_t kOutcomeInvalidBackendType = 600;
inline constexpr std::int64_t kOutcomeBackendTypeMandate = 601;

// Form fields, written sorted by name.
using Form = std::map<std::string, std::string>;

// The request helpers, and the functions at the end that call them, send
// through per-call clients built with their last parameter http, whose
// defaults are the tool's.

// Sends request as JSON with method and fills response from a 2xx JSON reply.
// Errors: not serialised or built, no response, unreadable body (-1); a 2xx
// body that does not decode (the status); 429 with the shown body; 400 with
// reason BackendTypeMandateErr (601) or InvalidBackendTypeErr (600); any other
// status with the text of the service's error body.
HttpOutcome httpSendJsonNoDie(std::string_view method, const JsonRequest& request,
                              const JsonFields& response, const Endpoint& endpoint,
                              const HttpSettings& http = {});

// Sends a GET and fills response from a 2xx JSON reply. Errors as
// httpSendJsonNoDie, without the 600 and 601 codes.
HttpOutcome httpGetJsonNoDie(const Endpoint& endpoint, const JsonFields& response,
                             const HttpSettings& http = {});

// httpGetJsonNoDie, ending the process through httpDief on error.
void httpGetJson(const Endpoint& endpoint, const JsonFields& response,
                 const HttpSettings& http = {});

// Posts form and fills response from a status-200 JSON reply (an empty body
// does not decode). Ends the process with status 50 on every failure.
void httpPostForm(const Endpoint& endpoint, const Form& form, const JsonFields& response,
                  const HttpSettings& http = {});

// The form in URL form encoding: "a=1&b=x+y".
std::string formEncode(const Form& form);

// The reason and message of the service's error body. The error is "not a
// valid error response: BODY" when body is not such a record; otherwise its
// text is details.info, else message, else the shown body.
struct ErrorInfo {
    std::string reason;
    Error error;
};
ErrorInfo getErrorInfoJson(std::string_view body);

// The exit status of an outcome code: 429 -> 110, 600 -> 130, 601 -> 120, else 50.
ExitStatus exitStatusForOutcome(std::int64_t code);

// Ends the process with the formatted message and the exit status of code.
template <typename... Args>
[[noreturn]] void httpDief(std::int64_t code, fmt::format_string<Args...> format, Args&&... args) {
    dief(exitStatusForOutcome(code), format, std::forward<Args>(args)...);
}

// Reads the user's tenant, registers an API client and obtains a
// client-credentials token; returns the Authorization value for the batch
// calls ("Bearer TOKEN"). Ends the process on any failure.
std::string getUserTokenCloud(std::string_view uri, std::string_view user,
                              std::string_view password, const HttpSettings& http = {});

// What became of a batch: accepted (a 2xx reply that decodes); refused (the
// service answered with an error); unknown (the service may have acted on it: a
// request went out and its reply could not be read, or a 2xx reply did not
// decode); not sent (it failed before any of its requests went out, or only
// retried answers came back).
enum class BatchOutcome { kAccepted, kRefused, kUnknown, kNotSent };

// "accepted", "refused", "unknown", "not_sent".
std::string_view batchOutcomeName(BatchOutcome outcome);

// The outcome of a batch call: lost tells whether a reply of one of its
// requests was lost.
BatchOutcome batchOutcomeOf(const HttpOutcome& outcome, bool lost);

// Told how performOperation goes: authentication, and each batch right before
// its request is built, once its outcome is known, and then as the run goes on
// or ends. Every report does nothing unless overridden.
class OperationObserver {
  public:
    virtual ~OperationObserver() = default;
    // Authentication with the service starts.
    virtual void authenticating() {}
    // The batch of progress is about to be sent, with its accounts in order.
    virtual void batchSending(const BatchProgress& /*progress*/,
                              std::span<const std::string> /*accounts*/) {}
    // The outcome of batch number. code: the outcome code (-1: none);
    // message: the failure as the fatal message shows it, "" when accepted.
    virtual void batchResult(std::int64_t /*number*/, BatchOutcome /*outcome*/,
                             std::int64_t /*code*/, std::string_view /*message*/) {}
    // The service accepted the batch in flight; the run goes on.
    virtual void batchAccepted() {}
    // The batch in flight failed with the outcome code (-1: none); the process
    // ends next.
    virtual void batchFailed(std::int64_t /*code*/) {}
};

// Sends one batch; returns once Storage Manager has accepted it, otherwise
// tells observer (when given) that it failed and ends the process through
// httpDief.
void doOperation(const Endpoint& endpoint, std::span<const std::string> accountIds,
                 const HttpSettings& http = {}, OperationObserver* observer = nullptr);

// Authenticates and sends accounts in consecutive batches of batchSize to
// accounts:failover (failover) or accounts:fallback, telling observer (when
// given) how it goes; http's observer hears of each call. Ends the process on
// any failure, with 255 "no accounts provided" for an empty list.
void performOperation(std::string_view uri, std::string_view user, std::string_view password,
                      const std::vector<std::string>& accounts, bool failover,
                      std::int64_t batchSize, const HttpSettings& http = {},
                      OperationObserver* observer = nullptr);

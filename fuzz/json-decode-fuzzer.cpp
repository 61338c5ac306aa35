// Fuzzes reading Storage Manager replies: the input decoded into every reply
// record and read as the service's error body. Checks:
// - a record that decodes writes back to JSON that decodes to the same values;
// - the error body's reason and message follow from its decoded record;
// - no decoded client secret or access token shows in the masked body text;
// - against nlohmann/json, with ill-formed UTF-8 replaced first: a text it
//   reads is read too (unless it begins with a byte-order mark, which is
//   refused), a text it refuses for a syntax error is refused too, and a
//   tenant_id member (the only one in a case) decodes to the same string. It
//   refuses some valid JSON (numbers beyond a double, lone surrogate escapes)
//   and stops at a NUL byte; those texts are not compared.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/failover-req.h"
#include "client/json-codec.h"
#include "client/masking.h"
#include "common/format.h"
#include "fuzz/fuzz-check.h"

namespace {

// A secret that the body spells out once, in its raw form, must be masked.
// Shorter values and ones that appear elsewhere too cannot be told apart from
// other text.
void checkMasked(std::string_view body, const std::string& secret) {
    if (secret.size() >= 8 && occurrences(body, secret) == 1) {
        check(maskedResponseText(body).find(secret) == std::string::npos,
              "a decoded secret shows in the masked body");
    }
}

template <typename Record>
void checkRoundTrip(std::string_view text, Record& record) {
    auto written = marshalJson(record.jsonFields());
    check(written.has_value(), "a decoded record does not write");
    Record again;
    check(unmarshalJson(*written, again.jsonFields()).has_value(),
          "a written record does not read");
    auto rewritten = marshalJson(again.jsonFields());
    check(rewritten.has_value() && *rewritten == *written, "a record changed on its way back");
    (void)text;
}

template <typename Record>
bool decodes(std::string_view text, Record& record) {
    if (!unmarshalJson(text, record.jsonFields())) {
        return false;
    }
    checkRoundTrip(text, record);
    return true;
}

void checkErrorBody(std::string_view text) {
    const ErrorInfo info = getErrorInfoJson(text);
    ServiceError body;
    if (!unmarshalJson(text, body.jsonFields())) {
        check(info.reason.empty(), "an unreadable error body gave a reason");
        check(info.error.message() == "not a valid error response: " + maskedResponseText(text),
              "unexpected message for an unreadable error body");
        return;
    }
    checkRoundTrip(text, body);
    check(info.reason == body.Error.Reason, "the reason is not the decoded one");
    const std::string expected = !body.Error.Details.Info.empty() ? body.Error.Details.Info
                                 : !body.Error.Message.empty()    ? body.Error.Message
                                                                  : maskedResponseText(text);
    check(info.error.message() == expected, "the message is not the decoded one");
}

using Json = nlohmann::json;

// Whether a syntax check passed: the error of a text that is valid JSON but
// not an object tells of the value's type.
bool syntaxAccepted(std::string_view text) {
    OperationResponse record;
    const auto read = unmarshalJson(text, record.jsonFields());
    return read || read.error().message().starts_with("the JSON value is ");
}

void checkAgainstNlohmann(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return;  // nlohmann/json takes a NUL byte for the end of its input
    }
    const std::string replaced =
        Json::parse(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace))
            .get<std::string>();
    Json document;
    try {
        document = Json::parse(replaced);
    } catch (const Json::out_of_range&) {
        return;  // a number beyond a double
    } catch (const Json::parse_error& e) {
        if (std::string_view(e.what()).find("surrogate") == std::string_view::npos) {
            check(!syntaxAccepted(text), "a text with a syntax error was read");
        }
        return;
    }
    if (text.starts_with("\xEF\xBB\xBF")) {
        check(!syntaxAccepted(text), "a byte-order mark was accepted");
        return;
    }
    check(syntaxAccepted(text), "valid JSON was refused");
    if (!document.is_object()) {
        return;
    }
    int named = 0;
    const Json* value = nullptr;
    for (const auto& [key, member] : document.items()) {
        if (equalsIgnoringCase(key, "tenant_id")) {
            ++named;
            value = &member;
        }
    }
    if (named == 1 && value->is_string()) {
        MyTenantIdResponse tenant;
        (void)unmarshalJson(text, tenant.jsonFields());
        check(tenant.TenantId == value->get<std::string>(), "a string decoded differently");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    MyTenantIdResponse tenant;
    decodes(text, tenant);
    ApiClientResponse client;
    if (decodes(text, client)) {
        checkMasked(text, client.Secret);
    }
    PasswordResponse token;
    if (decodes(text, token)) {
        checkMasked(text, token.AccessToken);
    }
    OperationResponse operation;
    decodes(text, operation);
    checkErrorBody(text);
    checkAgainstNlohmann(text);
    return 0;
}

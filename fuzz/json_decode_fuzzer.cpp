// Fuzzes reading Storage Manager replies: the input decoded into every reply
// record and read as the service's error body. Checks:
// - a record that decodes writes back to JSON that decodes to the same values;
// - the error body's reason and message follow from its decoded record;
// - no decoded client secret or access token shows in the masked body text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/norvane-ulvo-failover/failover-req.h"
#include "cmd/norvane-ulvo-failover/json-codec.h"
#include "cmd/norvane-ulvo-failover/masking.h"
#include "fuzz/fuzz_check.h"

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
    return 0;
}

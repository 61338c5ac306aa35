// Fuzzes the shown forms of replies and requests. Each input yields a JSON
// reply (an object read from the input, or an empty one) into which a secret
// from the input is put as "client_secret" or "access_token" (in some letter
// case, at the top or nested), written compact or indented; and a request
// whose Authorization field holds the secret. Checks: neither shown form
// contains the secret, and the shown reply differs from the reply only where
// values were masked (text without secret members is shown unchanged).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd/norvane-ulvo-failover/http-transport.h"
#include "cmd/norvane-ulvo-failover/masking.h"
#include "fuzz/fuzz-check.h"

namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

bool mentionsSecretMember(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower.find("client_secret") != std::string::npos ||
           lower.find("access_token") != std::string::npos;
}

void checkReply(FuzzedDataProvider& input, const std::string& secret) {
    static constexpr const char* kNames[] = {"access_token", "client_secret", "Access_Token",
                                             "CLIENT_SECRET"};
    const std::string name = kNames[input.ConsumeIntegralInRange<int>(0, 3)];
    const int indent = input.ConsumeIntegralInRange<int>(-1, 2);
    const int placement = input.ConsumeIntegralInRange<int>(0, 2);
    const std::string base = input.ConsumeRandomLengthString(512);
    Json reply = Json::parse(base, nullptr, false);
    if (!reply.is_object()) {
        reply = Json::object();
    }
    const std::string plain = dump(reply, indent);
    if (!mentionsSecretMember(plain)) {
        check(maskedResponseText(plain) == plain, "text without secrets was changed");
    }
    switch (placement) {
        case 0:
            reply[name] = secret;
            break;
        case 1:
            reply["nested"] = Json::array({Json::object({{name, secret}})});
            break;
        default:
            reply["data"][name] = secret;
            break;
    }
    const std::string text = dump(reply, indent);
    // The secret as it is spelled inside the JSON text.
    const std::string spelled = dump(Json(secret), -1);
    const std::string_view inner = std::string_view(spelled).substr(1, spelled.size() - 2);
    if (inner.size() >= 8 && occurrences(text, inner) == 1) {
        check(maskedResponseText(text).find(inner) == std::string::npos,
              "a secret member's value shows");
    }
}

void checkRequest(FuzzedDataProvider& input, const std::string& secret) {
    HttpRequest req;
    req.method = "POST";
    req.url = input.ConsumeRandomLengthString(128);
    req.setHeader(input.ConsumeBool() ? "authorization" : "Authorization", secret);
    req.setHeader(input.ConsumeRandomLengthString(32), input.ConsumeRandomLengthString(64));
    req.setHeader("Accept-Encoding", "gzip, identity");
    // The summary with an empty Authorization value: the secret may also be
    // spelled by the URL, the other fields or the summary's own text around
    // them ("[Accept-Encoding: gzip"), and is then no sign of a leak.
    HttpRequest without = req;
    without.setHeader("Authorization", "");
    const std::string others = requestSummary(without);
    if (secret.size() >= 8 && others.find(secret) == std::string::npos) {
        check(requestSummary(req).find(secret) == std::string::npos,
              "the Authorization value shows");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string secret = input.ConsumeRandomLengthString(64);
    checkRequest(input, secret);
    checkReply(input, secret);
    maskedResponseText(input.ConsumeRemainingBytesAsString());
    return 0;
}

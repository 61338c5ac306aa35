// Fuzzes the shown forms of replies and requests. Each input yields a JSON
// reply (an object read from the input, or an empty one) into which a secret
// from the input is put as "client_secret" or "access_token" (in some letter
// case, at the top or nested), written compact or indented; and a request
// whose Authorization field holds the secret; and a text reply (a form, a
// page) that spells the secret after access_token, client_secret or password
// as "name=value", "name: value" or "name = value", quoted or not, amid text
// from the input. Checks: no shown form contains the secret, and the shown
// reply differs from the reply only where values were masked (text without
// secret members is shown unchanged).
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/http-transport.h"
#include "client/masking.h"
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

bool mentionsPassword(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower.find("password") != std::string::npos;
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

// A secret that each spelling below ends where it ends: no byte that stops
// a value (blank, line end, a delimiter, a quote mark or a backslash).
std::string plainSecret(std::string secret) {
    std::erase_if(secret, [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("&,;<>\"'}]\\").find(c) != std::string_view::npos;
    });
    return secret;
}

void checkTextReply(FuzzedDataProvider& input, const std::string& rawSecret) {
    static constexpr const char* kNames[] = {"access_token", "client_secret", "password",
                                             "Access_Token", "PASSWORD"};
    static constexpr const char* kSpellings[] = {"{}={}",     "{}: {}",   "{} = {}",   "{}:{}",
                                                 "{}=\"{}\"", "{}: '{}'", "'{}': '{}'"};
    const std::string name = kNames[input.ConsumeIntegralInRange<int>(0, 4)];
    const std::string spelling = kSpellings[input.ConsumeIntegralInRange<int>(0, 6)];
    const std::string secret = plainSecret(rawSecret);
    const std::string before = input.ConsumeRandomLengthString(128);
    const std::string after = input.ConsumeRandomLengthString(128);
    const std::string separator = input.ConsumeBool() ? "&" : "\n";
    // The text before ends a word, so that the name starts one.
    const std::string text =
        before + separator + fmt::format(fmt::runtime(spelling), name, secret) + separator + after;
    // Text before that opens a quote or names a secret may take our value
    // into a value of its own; that is no sign of a leak.
    const bool plainBefore = !mentionsSecretMember(before) &&
                             before.find_first_of("\"'") == std::string::npos &&
                             !mentionsPassword(before);
    // The masked text with another value in the secret's place: the secret may
    // also be spelled by the mask and the text around it ("access_token=[RED"),
    // and is then no sign of a leak.
    const std::string other = before + separator +
                              fmt::format(fmt::runtime(spelling), name, "zzzzzzzz") + separator +
                              after;
    const bool spelledAround = maskedResponseText(other).find(secret) != std::string::npos;
    if (plainBefore && !spelledAround && secret.size() >= 8 && occurrences(text, secret) == 1) {
        check(maskedResponseText(text).find(secret) == std::string::npos,
              "a secret value spelled outside JSON shows");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string secret = input.ConsumeRandomLengthString(64);
    checkRequest(input, secret);
    checkReply(input, secret);
    checkTextReply(input, secret);
    maskedResponseText(input.ConsumeRemainingBytesAsString());
    return 0;
}

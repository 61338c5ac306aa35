/*
 * Keeps the header fields of requests and responses, counts lost replies, makes the shared limit
 * errors and grows a body under its cap. Request lookups bring the name to canonical form and
 * compare exactly, which matches only because setHeader stores it in that form; a response is
 * searched ignoring case instead.
 */
#include "client/http-message.h"

#include <algorithm>

#include <fmt/format.h>

#include "client/http-chars.h"
#include "common/format.h"

namespace {

std::uint64_t g_lostReplies = 0;

}  // namespace

void HttpRequest::setHeader(std::string_view name, std::string_view value) {
    const std::string canonical = canonicalHeaderName(name);
    for (auto& field : headers) {
        if (field.first == canonical) {
            field.second = value;
            return;
        }
    }
    headers.emplace_back(canonical, value);
}

const std::string* HttpRequest::header(std::string_view name) const {
    const std::string canonical = canonicalHeaderName(name);
    for (const auto& field : headers) {
        if (field.first == canonical) {
            return &field.second;
        }
    }
    return nullptr;
}

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& field : headers) {
        if (equalsIgnoringCase(field.first, name)) {
            return field.second;
        }
    }
    return {};
}

void countLostReply() {
    ++g_lostReplies;
}

std::uint64_t lostReplies() {
    return g_lostReplies;
}

const Error& errTimeLimit() {
    static const Error sentinel = Error::sentinel("the call's time limit passed");
    return sentinel;
}

std::string bodyLimitText() {
    return fmt::format("larger than {} MiB ({} bytes), the most a reply may hold",
                       kMaxBodyBytes / (std::size_t{1024} * 1024), kMaxBodyBytes);
}

const Error& errBodyTooLarge() {
    static const Error sentinel = Error::sentinel("the body is " + bodyLimitText());
    return sentinel;
}

bool appendBodyBytes(std::string& body, std::string_view data) {
    // Subtracting from the limit avoids an overflowing sum, but needs body.size() to be at most
    // kMaxBodyBytes on entry. A body that lands exactly on the limit is accepted.
    if (data.size() > kMaxBodyBytes - body.size()) {
        return false;
    }
    const std::size_t needed = body.size() + data.size();
    if (needed > body.capacity()) {
        constexpr std::size_t kFirstCapacity = 16384;
        // A full 16384-byte body given one more byte reserves 32768; one with a capacity of 10 MiB
        // reserves 16 MiB, not 20.
        body.reserve(
            std::min(kMaxBodyBytes, std::max({needed, 2 * body.capacity(), kFirstCapacity})));
    }
    body.append(data);
    return true;
}

#include "cmd/norvane-ulvo-failover/masking.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "common/format.h"

namespace {

constexpr std::array<std::string_view, 2> kSecretMembers = {"client_secret", "access_token"};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool isJsonBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t skipBlanks(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isJsonBlank(text[pos])) {
        ++pos;
    }
    return pos;
}

// The end of a quoted string whose opening quote is at open: the position of
// its closing quote, or text.size() when it is never closed.
std::size_t closingQuote(std::string_view text, std::size_t open) {
    for (std::size_t pos = open + 1; pos < text.size(); ++pos) {
        if (text[pos] == '\\') {
            ++pos;
        } else if (text[pos] == '"') {
            return pos;
        }
    }
    return text.size();
}

std::size_t endOfBareValue(std::string_view text, std::size_t pos) {
    const std::size_t end = text.find_first_of(",}]\r\n", pos);
    return end == std::string_view::npos ? text.size() : end;
}

// The length of the quoted secret member name that starts at pos (quotes
// included), or 0. Letter case is ignored because the JSON reader matches
// member names that way too: a reply's "Access_Token" fills the access token.
std::size_t secretMemberNameAt(std::string_view text, std::size_t pos) {
    if (text[pos] != '"') {
        return 0;
    }
    for (std::string_view name : kSecretMembers) {
        const std::size_t close = pos + 1 + name.size();
        if (close < text.size() && text[close] == '"' &&
            equalsIgnoringCase(text.substr(pos + 1, name.size()), name)) {
            return name.size() + 2;
        }
    }
    return 0;
}

}  // namespace

std::string displayUrl(std::string_view url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return std::string(url);
    }
    const std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) {
        authorityEnd = url.size();
    }
    const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        return std::string(url);
    }
    std::string shown(url.substr(0, authorityStart + colon + 1));
    shown += kMask;
    shown += url.substr(authorityStart + at);
    return shown;
}

std::string requestSummary(const HttpRequest& req) {
    std::string summary = fmt::format("{} {} HTTP/1.1", req.method, displayUrl(req.url));
    for (const auto& [name, value] : req.headers) {
        const bool hidden = equalsIgnoringCase(name, "Authorization");
        const bool plain = std::ranges::all_of(
            value, [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F; });
        summary += fmt::format(" [{}: {}]", name,
                               hidden  ? std::string(kMask)
                               : plain ? value
                                       : quote(value));
    }
    return summary;
}

std::string maskedResponseText(std::string_view body) {
    std::string shown;
    std::size_t copied = 0;
    for (std::size_t pos = 0; pos < body.size(); ++pos) {
        const std::size_t nameLength = secretMemberNameAt(body, pos);
        if (nameLength == 0) {
            continue;
        }
        const std::size_t colon = skipBlanks(body, pos + nameLength);
        if (colon >= body.size() || body[colon] != ':') {
            continue;
        }
        const std::size_t valueStart = skipBlanks(body, colon + 1);
        const bool quoted = valueStart < body.size() && body[valueStart] == '"';
        const std::size_t maskStart = quoted ? valueStart + 1 : valueStart;
        const std::size_t maskEnd =
            quoted ? closingQuote(body, valueStart) : endOfBareValue(body, valueStart);
        shown += body.substr(copied, maskStart - copied);
        shown += kMask;
        copied = maskEnd;
        pos = maskEnd;
    }
    shown += body.substr(std::min(copied, body.size()));
    return shown;
}

#include "cmd/norvane-ulvo-failover/masking.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "common/format.h"

namespace {

constexpr std::array<std::string_view, 2> kSecretMembers = {"client_secret", "access_token"};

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

// The text of a JSON string's escapes resolved as the JSON reader resolves them,
// as far as it matters for comparing with ASCII member names: a \uXXXX escape
// outside ASCII becomes a byte that matches no name.
std::string unescapedName(std::string_view quoted) {
    std::string name;
    for (std::size_t pos = 0; pos < quoted.size(); ++pos) {
        if (quoted[pos] != '\\' || pos + 1 >= quoted.size()) {
            name += quoted[pos];
            continue;
        }
        const char escape = quoted[++pos];
        switch (escape) {
            case 'b':
                name += '\b';
                break;
            case 'f':
                name += '\f';
                break;
            case 'n':
                name += '\n';
                break;
            case 'r':
                name += '\r';
                break;
            case 't':
                name += '\t';
                break;
            case 'u': {
                unsigned code = 0;
                const std::string_view hex = quoted.substr(pos + 1, 4);
                const bool valid = hex.size() == 4 && std::ranges::all_of(hex, [](char c) {
                                       return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                                   });
                if (valid) {
                    code = static_cast<unsigned>(std::stoul(std::string(hex), nullptr, 16));
                    pos += 4;
                }
                name += valid && code < 0x80 ? static_cast<char>(code) : '\xff';
                break;
            }
            default:
                name += escape;
                break;
        }
    }
    return name;
}

// The length of the quoted secret member name that starts at pos (quotes
// included), or 0. Escapes are resolved and letter case is ignored because the
// JSON reader matches member names that way too: a reply's "Access_Token" or
// "access\u005ftoken" fills the access token.
std::size_t secretMemberNameAt(std::string_view text, std::size_t pos) {
    if (text[pos] != '"') {
        return 0;
    }
    const std::size_t close = closingQuote(text, pos);
    if (close >= text.size()) {
        return 0;
    }
    const std::string name = unescapedName(text.substr(pos + 1, close - pos - 1));
    for (std::string_view secret : kSecretMembers) {
        if (equalsIgnoringCase(name, secret)) {
            return close - pos + 1;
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

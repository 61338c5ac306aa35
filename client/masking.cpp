#include "client/masking.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "client/http-chars.h"
#include "common/format.h"
#include "text/url.h"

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

// Where the value of every client_secret and access_token member sits in body:
// a quoted value without its quotes, or a bare value up to the next comma,
// closing bracket or line end.
std::vector<TextSpan> secretMemberValues(std::string_view body) {
    std::vector<TextSpan> values;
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
        const std::size_t start = quoted ? valueStart + 1 : valueStart;
        const std::size_t end =
            quoted ? closingQuote(body, valueStart) : endOfBareValue(body, valueStart);
        values.push_back({start, end - start});
        pos = end;
    }
    return values;
}

// The names whose value is masked where a reply spells them outside JSON.
constexpr std::array<std::string_view, 3> kSecretWords = {"access_token", "client_secret",
                                                          "password"};

bool isQuoteMark(char c) {
    return c == '"' || c == '\'';
}

bool isLineBlank(char c) {
    return c == ' ' || c == '\t';
}

// The end of a quoted value whose opening mark (" or ') is at open: its
// closing mark (a backslash escapes the next byte), or text.size().
std::size_t closingMark(std::string_view text, std::size_t open) {
    for (std::size_t pos = open + 1; pos < text.size(); ++pos) {
        if (text[pos] == '\\') {
            ++pos;
        } else if (text[pos] == text[open]) {
            return pos;
        }
    }
    return text.size();
}

// The end of an unquoted value of "name=value": up to "&", white space or the end.
std::size_t endOfFormValue(std::string_view text, std::size_t pos) {
    const std::size_t end = text.find_first_of("& \t\r\n\f\v", pos);
    return end == std::string_view::npos ? text.size() : end;
}

// The end of an unquoted value of "name: value" or "name = value": up to the
// line end or a delimiter, blanks before it left out.
std::size_t endOfLineValue(std::string_view text, std::size_t pos) {
    std::size_t end = text.find_first_of("\r\n&,;<>\"'}]", pos);
    end = end == std::string_view::npos ? text.size() : end;
    while (end > pos && isLineBlank(text[end - 1])) {
        --end;
    }
    return end;
}

// The length of a secret word at pos that starts a word (no letter or digit
// before it), or 0.
std::size_t secretWordAt(std::string_view text, std::size_t pos) {
    if (pos > 0 && std::isalnum(static_cast<unsigned char>(text[pos - 1])) != 0) {
        return 0;
    }
    for (std::string_view word : kSecretWords) {
        if (text.size() - pos >= word.size() &&
            equalsIgnoringCase(text.substr(pos, word.size()), word)) {
            return word.size();
        }
    }
    return 0;
}

// The value that follows the secret word at pos, spelled outside JSON:
// "name=value", "name: value", "name = value", name or value quoted or not.
// The JSON member form ("name": ...) is left to secretMemberValues.
std::optional<TextSpan> outsideJsonValueAt(std::string_view text, std::size_t pos) {
    const std::size_t wordLength = secretWordAt(text, pos);
    if (wordLength == 0) {
        return std::nullopt;
    }
    std::size_t at = pos + wordLength;
    const bool nameQuoted =
        pos > 0 && at < text.size() && isQuoteMark(text[pos - 1]) && text[at] == text[pos - 1];
    at += nameQuoted ? 1 : 0;
    const std::size_t afterName = at;
    while (at < text.size() && isLineBlank(text[at])) {
        ++at;
    }
    if (at >= text.size() || (text[at] != '=' && text[at] != ':') ||
        (nameQuoted && text[pos - 1] == '"' && text[at] == ':')) {
        return std::nullopt;
    }
    const bool formSpelling = text[at] == '=' && at == afterName;
    std::size_t start = at + 1;
    if (!formSpelling) {
        while (start < text.size() && isLineBlank(text[start])) {
            ++start;
        }
    }
    if (start < text.size() && isQuoteMark(text[start])) {
        const std::size_t close = closingMark(text, start);
        return TextSpan{start + 1, close - start - 1};
    }
    const std::size_t end =
        formSpelling ? endOfFormValue(text, start) : endOfLineValue(text, start);
    return TextSpan{start, end - start};
}

// Where the value of every secret word spelled outside JSON sits in text.
std::vector<TextSpan> outsideJsonValues(std::string_view text) {
    std::vector<TextSpan> values;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (std::optional<TextSpan> value = outsideJsonValueAt(text, pos); value) {
            if (value->size > 0) {
                values.push_back(*value);
            }
            pos = std::max(pos, value->offset + value->size);
        }
    }
    return values;
}

// The spans of both lists in order, overlapping ones joined.
std::vector<TextSpan> joinedSpans(std::vector<TextSpan> spans) {
    std::ranges::sort(spans,
                      [](const TextSpan& a, const TextSpan& b) { return a.offset < b.offset; });
    std::vector<TextSpan> joined;
    for (const TextSpan& span : spans) {
        if (!joined.empty() && span.offset <= joined.back().offset + joined.back().size) {
            TextSpan& last = joined.back();
            last.size = std::max(last.offset + last.size, span.offset + span.size) - last.offset;
        } else {
            joined.push_back(span);
        }
    }
    return joined;
}

std::vector<std::string>& knownCredentials() {
    static std::vector<std::string> known;
    return known;
}

// The value of the hex digits text[pos, pos + count), or -1.
long hexAt(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) {
        return -1;
    }
    long value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const int digit = hexDigitValue(text[i]);
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

void appendUtf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A \uXXXX escape at text[pos] (with its low surrogate when it is a high one):
// the character's UTF-8 bytes and the escape's length, or an empty text.
std::pair<std::string, std::size_t> unicodeEscapeAt(std::string_view text, std::size_t pos) {
    if (text.substr(pos, 2) != "\\u") {
        return {};
    }
    const long code = hexAt(text, pos + 2, 4);
    if (code < 0) {
        return {};
    }
    std::string bytes;
    if (code >= 0xD800 && code <= 0xDBFF) {
        const long low = text.substr(pos + 6, 2) == "\\u" ? hexAt(text, pos + 8, 4) : -1;
        if (low < 0xDC00 || low > 0xDFFF) {
            return {};
        }
        appendUtf8(bytes, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
        return {bytes, 12};
    }
    if (code >= 0xDC00 && code <= 0xDFFF) {
        return {};
    }
    appendUtf8(bytes, static_cast<unsigned long>(code));
    return {bytes, 6};
}

// The character a two-character JSON escape such as \n stands for, or 0.
char shortEscapeValue(char c) {
    switch (c) {
        case '"':
        case '\\':
        case '/':
            return c;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

// The text of a JSON string's contents with its escapes resolved; an escape
// that does not read stays as it is.
std::string jsonUnescaped(std::string_view quoted) {
    std::string text;
    for (std::size_t pos = 0; pos < quoted.size();) {
        if (quoted[pos] == '\\' && pos + 1 < quoted.size()) {
            if (const char plain = shortEscapeValue(quoted[pos + 1]); plain != 0) {
                text += plain;
                pos += 2;
                continue;
            }
            if (auto [bytes, length] = unicodeEscapeAt(quoted, pos); length > 0) {
                text += bytes;
                pos += length;
                continue;
            }
        }
        text += quoted[pos++];
    }
    return text;
}

bool isLetterOrDigit(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Credentials this short are masked only where they stand alone.
constexpr std::size_t kShortCredential = 4;

// The end of the longest text at pos that spells credential, each of its
// characters written plainly or as a server echoes it (%XX, "+" for a blank,
// a JSON escape), in any mix; pos when there is none.
std::size_t credentialEndAt(std::string_view text, std::size_t pos, std::string_view credential) {
    const bool isShort = credential.size() < kShortCredential;
    if (credential.empty() || (isShort && !std::ranges::any_of(credential, isLetterOrDigit)) ||
        (isShort && pos > 0 && isLetterOrDigit(text[pos - 1]))) {
        return pos;
    }
    const char first = text[pos];
    if (first != credential[0] && first != '%' && first != '\\' &&
        !(first == '+' && credential[0] == ' ')) {
        return pos;
    }
    // Positions reached in text after matching a number of credential bytes;
    // several spellings of one character may lead to several.
    std::map<std::size_t, std::vector<std::size_t>> reached{{0, {pos}}};
    std::size_t best = pos;
    while (!reached.empty()) {
        auto node = reached.extract(reached.begin());
        const std::size_t matched = node.key();
        std::vector<std::size_t>& positions = node.mapped();
        std::ranges::sort(positions);
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        if (matched == credential.size()) {
            for (const std::size_t end : positions) {
                const bool alone = !isShort || end == text.size() || !isLetterOrDigit(text[end]);
                if (alone) {
                    best = std::max(best, end);
                }
            }
            continue;
        }
        const char wanted = credential[matched];
        for (const std::size_t at : positions) {
            if (at >= text.size()) {
                continue;
            }
            const char c = text[at];
            if (c == wanted || (c == '+' && wanted == ' ')) {
                reached[matched + 1].push_back(at + 1);
            }
            if (c == '%' && hexAt(text, at + 1, 2) == static_cast<unsigned char>(wanted)) {
                reached[matched + 1].push_back(at + 3);
            }
            if (c == '\\' && at + 1 < text.size() && wanted != 0 &&
                shortEscapeValue(text[at + 1]) == wanted) {
                reached[matched + 1].push_back(at + 2);
            }
            if (auto [bytes, length] = unicodeEscapeAt(text, at);
                length > 0 && credential.substr(matched).starts_with(bytes)) {
                reached[matched + bytes.size()].push_back(at + length);
            }
        }
    }
    return best;
}

}  // namespace

std::string base64(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string displayUrl(std::string_view url) {
    const std::optional<TextSpan> password = userInfoPasswordSpan(url);
    if (!password) {
        return std::string(url);
    }
    std::string shown(url.substr(0, password->offset));
    shown += kMask;
    shown += url.substr(password->offset + password->size);
    return shown;
}

std::string requestSummary(const HttpRequest& req) {
    std::string summary = fmt::format("{} {} HTTP/1.1", req.method, displayUrl(req.url));
    for (const auto& [name, value] : req.headers) {
        const bool hidden = equalsIgnoringCase(name, "Authorization");
        const bool plain = !hasControlCharacter(value);
        summary += fmt::format(" [{}: {}]", name,
                               hidden  ? std::string(kMask)
                               : plain ? value
                                       : quote(value));
    }
    return summary;
}

std::string maskedResponseText(std::string_view body) {
    std::vector<TextSpan> spans = secretMemberValues(body);
    std::ranges::copy(outsideJsonValues(body), std::back_inserter(spans));
    std::string shown;
    shown.reserve(body.size());
    std::size_t copied = 0;
    for (const TextSpan value : joinedSpans(std::move(spans))) {
        shown += body.substr(copied, value.offset - copied);
        shown += kMask;
        copied = value.offset + value.size;
    }
    shown += body.substr(std::min(copied, body.size()));
    return shown;
}

void addKnownCredential(std::string_view value) {
    std::vector<std::string>& known = knownCredentials();
    if (!value.empty() && std::ranges::find(known, value) == known.end()) {
        known.emplace_back(value);
    }
}

void addKnownBasicCredentials(std::string_view login, std::string_view password) {
    addKnownCredential(password);
    addKnownCredential(base64(std::string(login) + ":" + std::string(password)));
}

void learnCredentialsFrom(std::string_view body) {
    for (const TextSpan value : secretMemberValues(body)) {
        const bool quoted = value.offset > 0 && body[value.offset - 1] == '"';
        if (quoted) {
            addKnownCredential(jsonUnescaped(body.substr(value.offset, value.size)));
        }
    }
}

void forgetKnownCredentialsForTesting() {
    knownCredentials().clear();
}

std::string maskCredentials(std::string_view text, const std::vector<std::string>& credentials) {
    std::string shown;
    shown.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = pos;
        for (const std::string& credential : credentials) {
            end = std::max(end, credentialEndAt(text, pos, credential));
        }
        if (end == pos) {
            ++pos;
            continue;
        }
        shown += text.substr(copied, pos - copied);
        shown += kMask;
        copied = pos = end;
    }
    shown += text.substr(copied);
    return shown;
}

std::string maskKnownCredentials(std::string_view text) {
    return maskCredentials(text, knownCredentials());
}

/*
 * Splits URL text into parts, joins parts into text, resolves references and finds a password even
 * in text that does not parse. parseUrl() and parseUrlReference() share parseHierarchy(), which
 * cuts off the fragment, then the query, then the authority, and keeps the rest as the path. Parts
 * are stored as written, without unescaping or case folding; the port alone becomes a number.
 * Error messages are fixed texts that do not quote the input, which may hold a password.
 */
#include "text/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    // The cast keeps bytes above 127, negative where char is signed, in the range that
    // std::isxdigit accepts.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether every character of text is unreserved, a sub-delimiter, "%" or one
// of extra. A "%" needs no two hex digits after it: it stands for itself then.
bool holdsOnly(std::string_view text, std::string_view extra) {
    // True for an empty text, so an empty query, fragment, path or user info is accepted.
    return std::ranges::all_of(text, [extra](char c) {
        return isUnreserved(c) || isSubDelim(c) || c == '%' ||
               extra.find(c) != std::string_view::npos;
    });
}

bool isSchemeText(std::string_view text) {
    return !text.empty() && isAlpha(text[0]) && std::ranges::all_of(text, [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool isIpv4Address(std::string_view text) {
    int parts = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t end = pos;
        while (end < text.size() && isDigit(text[end])) {
            ++end;
        }
        const std::string_view octet = text.substr(pos, end - pos);
        // The length is tested before std::stoi, which therefore sees at most three digits. An
        // empty octet catches a leading, doubled or trailing dot.
        if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0') ||
            std::stoi(std::string(octet)) > 255) {
            return false;
        }
        ++parts;
        if (end == text.size()) {
            return parts == 4;
        }
        // A dot after the fourth octet is refused here, before a fifth is read.
        if (text[end] != '.' || parts == 4) {
            return false;
        }
        pos = end + 1;
    }
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty text gives one empty piece. The
// pieces are views into text and last no longer than its characters.
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = text.find(separator, pos);
        pieces.push_back(text.substr(pos, end == std::string_view::npos ? end : end - pos));
        if (end == std::string_view::npos) {
            return pieces;
        }
        pos = end + 1;
    }
}

// How many 16-bit groups the colon-separated groups stand for (an IPv4 address
// is allowed last and stands for two), or -1 when one is not a group.
int ipv6GroupCount(std::string_view text, bool ipv4AllowedLast) {
    // One side of "::" may be empty, as in "::1". splitOn() would return one empty piece for it,
    // which would count as a bad group.
    if (text.empty()) {
        return 0;
    }
    const std::vector<std::string_view> groups = splitOn(text, ':');
    int count = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::string_view group = groups[i];
        if (ipv4AllowedLast && i + 1 == groups.size() && isIpv4Address(group)) {
            count += 2;
        } else if (!group.empty() && group.size() <= 4 && std::ranges::all_of(group, isHexDigit)) {
            count += 1;
        } else {
            return -1;
        }
    }
    return count;
}

// RFC 3986 IPv6address: eight groups, or fewer around one "::".
bool isIpv6Address(std::string_view text) {
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        return ipv6GroupCount(text, true) == 8;
    }
    const std::string_view before = text.substr(0, gap);
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) {
        return false;
    }
    // An IPv4 tail may only end the whole address, so it is not allowed before the "::".
    const int left = ipv6GroupCount(before, false);
    const int right = ipv6GroupCount(after, true);
    // At most 7, because "::" stands for at least one group here: "1:2:3:4:5:6:7::8" is refused.
    return left >= 0 && right >= 0 && left + right <= 7;
}

// A name whose every label is a decimal, octal or hexadecimal number ("127.1",
// "0x7f.1", "010.0.0.1") reads as an IPv4 address to resolvers and to the HTTP
// library, which would then connect to an address other than the text says.
bool readsAsNumber(std::string_view host) {
    const std::vector<std::string_view> labels = splitOn(host, '.');
    return std::ranges::all_of(labels, [](std::string_view label) {
        if (label.starts_with("0x") || label.starts_with("0X")) {
            return std::ranges::all_of(label.substr(2), isHexDigit);
        }
        return !label.empty() && std::ranges::all_of(label, isDigit);
    });
}

Result<void> checkHost(std::string_view host) {
    if (host.starts_with('[')) {
        // The closing bracket is tested first, so host has at least two characters when size() - 2
        // is computed.
        if (!host.ends_with(']') || !isIpv6Address(host.substr(1, host.size() - 2))) {
            return std::unexpected(Error("the host in brackets is not an IPv6 address"));
        }
        return {};
    }
    // This is narrower than the generic syntax: "%" and the sub-delimiters are refused, so a host
    // never needs unescaping.
    if (!std::ranges::all_of(host, isUnreserved)) {
        return std::unexpected(Error("the host holds a character that a host name cannot hold"));
    }
    // A proper dotted address also reads as a number, so it has to be let through before that
    // test.
    if (!host.empty() && !isIpv4Address(host) && readsAsNumber(host)) {
        return std::unexpected(
            Error("the host reads as a number but is not an IPv4 address in dotted decimal"));
    }
    return {};
}

Result<std::optional<int>> parsePort(std::string_view text) {
    if (text.empty()) {
        return std::optional<int>();
    }
    // Leading zeros do not count towards the length: "0080" becomes "80", and "000" becomes "0".
    const std::size_t digits = text.find_first_not_of('0');
    const std::string_view significant =
        digits == std::string_view::npos ? std::string_view("0") : text.substr(digits);
    // The tests run from left to right, so std::stoi gets at most five digits and cannot throw.
    if (!std::ranges::all_of(text, isDigit) || significant.size() > 5 ||
        std::stoi(std::string(significant)) > 65535) {
        return std::unexpected(Error("the port is not a number from 0 to 65535"));
    }
    return std::optional<int>(std::stoi(std::string(significant)));
}

// authority = [userInfo "@"] host [":" port]
Result<void> parseAuthority(std::string_view authority, Url& url) {
    url.hasAuthority = true;
    // The first "@" ends the user info. A further one stays in the host, which checkHost() then
    // refuses, so a password has to write it as "%40".
    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        if (!holdsOnly(userInfo, ":")) {
            return std::unexpected(
                Error("the user info holds a character that it cannot hold unescaped"));
        }
        url.userInfo = std::string(userInfo);
        authority.remove_prefix(at + 1);
    }
    // Without a colon this is npos: substr() then takes the whole authority as the host, and the
    // port is skipped below.
    std::size_t hostEnd = authority.find(':');
    // The colons inside an IPv6 address must not be taken for the port's. In "[::1]:9" the bracket
    // closes at 4, so the host ends at 5, where the port's colon stands.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected(Error("the host in brackets has no closing bracket"));
        }
        hostEnd = close + 1;
        if (hostEnd < authority.size() && authority[hostEnd] != ':') {
            return std::unexpected(Error("the host in brackets is followed by more than a port"));
        }
    }
    const std::string_view host = authority.substr(0, hostEnd);
    TRY(checkHost(host));
    url.host = std::string(host);
    if (hostEnd < authority.size()) {
        TRY_ASSIGN(url.port, parsePort(authority.substr(hostEnd + 1)));
    }
    return {};
}

// Everything after the scheme's ":" (or the whole of a relative reference).
Result<void> parseHierarchy(std::string_view rest, Url& url) {
    // The order matters: a fragment may hold "?" and "/", and a query may hold "/", so each has to
    // be gone before the next delimiter is searched for. "//h/a?b=c/d?#e:f" gives the fragment
    // "e:f", the query "b=c/d?", the host "h" and the path "/a".
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        const std::string_view fragment = rest.substr(hash + 1);
        if (!holdsOnly(fragment, ":@/?")) {
            return std::unexpected(
                Error("the fragment holds a character that a URL cannot hold unescaped"));
        }
        url.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        if (!holdsOnly(query, ":@/?")) {
            return std::unexpected(
                Error("the query holds a character that a URL cannot hold unescaped"));
        }
        url.query = std::string(query);
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        // Without a slash after the authority the path is empty: for "//h" the search gives npos
        // and std::min turns it into 3.
        const std::size_t pathStart = std::min(rest.find('/', 2), rest.size());
        TRY(parseAuthority(rest.substr(2, pathStart - 2), url));
        rest.remove_prefix(pathStart);
    }
    if (!holdsOnly(rest, ":@/")) {
        return std::unexpected(
            Error("the path holds a character that a URL cannot hold unescaped"));
    }
    url.path = std::string(rest);
    return {};
}

// The length of the "scheme:" that text starts with, or 0.
std::size_t schemePrefixLength(std::string_view text) {
    const std::size_t colon = text.find(':');
    // Only the first colon can end a scheme. In "//h:80" the text before it is "//h", which is
    // none, so the result is 0.
    if (colon == std::string_view::npos || !isSchemeText(text.substr(0, colon))) {
        return 0;
    }
    return colon + 1;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    // Moves the path from input to output one segment at a time, and each ".." takes the last
    // segment off output again. For "/b/c/../g", output grows to "/b/c"; "/../g" then cuts it to
    // "/b" and leaves "/g", and the result is "/b/g".
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./") || input.starts_with("/./")) {
            // For "/./" this removes the slash and the dot; the second slash stays to start the
            // next segment.
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const std::size_t last = output.rfind('/');
            // With nothing left to take off, output stays empty, so surplus ".." segments are
            // ignored: "/../g" gives "/g".
            output.resize(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search starts at 1 so that a leading slash moves together with its segment.
            const std::size_t next = input.find('/', 1);
            const std::size_t length = next == std::string_view::npos ? input.size() : next;
            output += input.substr(0, length);
            input.remove_prefix(length);
        }
    }
    return output;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(const Url& base, std::string_view referencePath) {
    if (base.hasAuthority && base.path.empty()) {
        return "/" + std::string(referencePath);
    }
    // Everything after the last slash of the base is replaced: "/b/c/d;p" and "../g" give
    // "/b/c/../g", whose dots the caller removes.
    const std::size_t slash = base.path.rfind('/');
    return (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) +
           std::string(referencePath);
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
    const std::size_t prefix = schemePrefixLength(text);
    if (prefix == 0) {
        return std::unexpected(Error("the URL does not start with a scheme and a colon"));
    }
    Url url;
    url.scheme = std::string(text.substr(0, prefix - 1));
    TRY(parseHierarchy(text.substr(prefix), url));
    return url;
}

Result<Url> parseUrlReference(std::string_view text) {
    // A text with a scheme is a full URL and follows the rules of parseUrl() alone.
    if (schemePrefixLength(text) != 0) {
        return parseUrl(text);
    }
    Url url;
    TRY(parseHierarchy(text, url));
    // A relative path whose first segment holds a ":" would read as a scheme.
    const std::string_view firstSegment = std::string_view(url.path).substr(0, url.path.find('/'));
    // A colon is fine in later segments, so "./1a:b" and "/1a:b" pass while "1a:b" is refused.
    if (!url.hasAuthority && firstSegment.find(':') != std::string_view::npos) {
        return std::unexpected(Error("the first segment of a relative path holds a colon"));
    }
    return url;
}

std::string urlText(const Url& url) {
    std::string text;
    if (!url.scheme.empty()) {
        text += url.scheme + ":";
    }
    if (url.hasAuthority) {
        text += "//";
        if (url.userInfo) {
            text += *url.userInfo + "@";
        }
        text += url.host;
        if (url.port) {
            text += ":" + std::to_string(*url.port);
        }
    }
    text += url.path;
    if (url.query) {
        text += "?" + *url.query;
    }
    if (url.fragment) {
        text += "#" + *url.fragment;
    }
    return text;
}

Url resolveUrlReference(const Url& base, const Url& reference) {
    Url target;
    // A reference with a scheme owes nothing to the base, even if the schemes are equal: "http:g"
    // stays "http:g".
    if (!reference.scheme.empty()) {
        target = reference;
        target.path = removeDotSegments(reference.path);
        // "/.//x" must not become "//x", which would read as a host.
        if (!target.hasAuthority && target.path.starts_with("//")) {
            target.path.insert(0, "/.");
        }
        return target;
    }
    if (reference.hasAuthority) {
        target = reference;
        target.path = removeDotSegments(reference.path);
    } else {
        target = base;
        if (reference.path.empty()) {
            if (reference.query) {
                target.query = reference.query;
            }
        } else {
            target.path = removeDotSegments(reference.path.starts_with('/')
                                                ? reference.path
                                                : mergePaths(base, reference.path));
            // Once the reference has a path, the base's query is dropped even if the reference has
            // none.
            target.query = reference.query;
        }
    }
    target.scheme = base.scheme;
    // The base's fragment is not inherited in any case.
    target.fragment = reference.fragment;
    return target;
}

std::optional<TextSpan> userInfoPasswordSpan(std::string_view text) {
    // A parse counts only if it found a host. "http:/admin:pw@h" parses as well, but with the
    // password inside the path, so it goes to the search below.
    if (Result<Url> url = parseUrl(text); url && url->hasAuthority && !url->host.empty()) {
        if (!url->userInfo) {
            return std::nullopt;
        }
        const std::size_t userInfoStart = schemePrefixLength(text) + 2;
        const std::size_t colon = url->userInfo->find(':');
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        return TextSpan{userInfoStart + colon + 1, url->userInfo->size() - colon - 1};
    }
    std::size_t start = schemePrefixLength(text);
    while (start < text.size() && (text[start] == '/' || text[start] == '\\')) {
        ++start;
    }
    // The last "@" is used so that one inside the password is covered as well, as in "p@ss@sm".
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at < start) {
        return std::nullopt;
    }
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos || colon > at) {
        return std::nullopt;
    }
    return TextSpan{colon + 1, at - colon - 1};
}

// Two IPv6 literals are equal if their addresses are, so "[::1]" matches "[0:0:0:0:0:0:0:1]". All
// other pairs are compared as written, including a literal against a name.
bool sameHost(std::string_view a, std::string_view b) {
    const auto address = [](std::string_view host, std::array<unsigned char, 16>& bytes) {
        // The length test protects front() and back() from an empty host and size() - 2 from
        // wrapping around.
        if (host.size() < 2 || host.front() != '[' || host.back() != ']') {
            return false;
        }
        // inet_pton needs a terminated string, which a view into a longer text does not give.
        const std::string text(host.substr(1, host.size() - 2));
        return inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
    };
    std::array<unsigned char, 16> first{};
    std::array<unsigned char, 16> second{};
    if (address(a, first) && address(b, second)) {
        return first == second;
    }
    return a == b;
}

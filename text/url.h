// URLs by the generic syntax of RFC 3986: one parse that decides the host
// before the HTTP library sees a URL, the text rebuilt from the parts, the
// resolution of a redirect's Location, and where a user-info password sits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

// The parts of a URL or URL reference, each as written (percent escapes kept).
//   scheme ":" ["//" [userInfo "@"] host [":" port]] path ["?" query] ["#" fragment]
struct Url {
    std::string scheme;  // empty in a relative reference
    bool hasAuthority = false;
    std::optional<std::string> userInfo;
    std::string host;         // may be empty; an IP literal keeps its brackets
    std::optional<int> port;  // absent when not written or written empty
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool operator==(const Url&) const = default;
};

// Parses an absolute URL. The grammar is RFC 3986's with a host narrowed to
// what the HTTP library reads the same way: a bracketed IPv6 address, a
// dotted-decimal IPv4 address, or a name of letters, digits, "-", ".", "_" and
// "~" that does not read as a number. A "%" that starts no two-digit escape is
// taken as a plain character in the user info, path, query and fragment.
// Error: which part breaks the grammar; the message never quotes the text.
Result<Url> parseUrl(std::string_view text);

// Parses an absolute URL or a relative reference ("/x", "../y", "//h/z", "?q").
// Errors as parseUrl.
Result<Url> parseUrlReference(std::string_view text);

// The text of url; parsing it gives url again.
std::string urlText(const Url& url);

// reference resolved against the absolute base, dot segments removed.
Url resolveUrlReference(const Url& base, const Url& reference);

// Whether two host texts name the same host: the same IPv6 address for two IP
// literals (however written: "[::ffff:1.2.3.4]", "[::FFFF:102:304]"), the same
// text otherwise.
bool sameHost(std::string_view a, std::string_view b);

// Where the password of the user info sits in text. For a URL that parses with
// a host: the user info after its first ":". For any other text (one that does
// not parse, or has no host because one slash or three follow the scheme): the
// text from the first ":" after the scheme and its slashes up to the last "@".
// Nothing when there is no such password.
struct TextSpan {
    std::size_t offset = 0;
    std::size_t size = 0;
};
std::optional<TextSpan> userInfoPasswordSpan(std::string_view text);

// The shown forms of URLs, requests and response bodies: every credential in
// them replaced by one fixed mask.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/http-message.h"

// Stands for every hidden value; says nothing of the value, not even its length.
inline constexpr std::string_view kMask = "[REDACTED]";

// url with the password of its user info masked ("https://user:[REDACTED]@host/").
std::string displayUrl(std::string_view url);

// One line: method, URL, protocol and every header field of req, with the
// Authorization value masked. The body is not shown.
std::string requestSummary(const HttpRequest& req);

// body as text with the value of every "client_secret" and "access_token"
// member masked, also when body is not valid JSON; and, wherever the body
// spells them outside JSON, the value after the names access_token,
// client_secret and password (any letter case, starting a word):
// "name=value" up to "&", white space or the end (a form-encoded reply);
// "name: value" and "name = value" up to the line end or one of & , ; < > " ' } ]
// (a page or a text reply); a quoted value (" or ') up to its closing mark.
std::string maskedResponseText(std::string_view body);

// The credentials of the run, masked by value: every piece of outside text
// (a reply body, a status text, a header value, a URL, what the HTTP library
// says about them) goes through maskKnownCredentials before it is placed into
// a message or trace line; the wording around it never does.
//
// A credential is masked in its plain form and as a server may echo it: with
// JSON escapes (\", \/, \u0041, surrogate pairs) and percent escapes (%41, "+"
// for a blank), in any mix. A credential of 4 bytes or more is masked wherever
// it occurs. A shorter one is masked only where it stands alone, with no letter
// or digit right before or after it, so that a one-letter password does not
// blank that letter in every word; and only when it holds a letter or digit, so
// that one of punctuation alone does not blank the punctuation of every URL.

// data in base64 (RFC 4648, with padding), as in a Basic credential.
std::string base64(std::string_view data);

// Adds value (when not empty) to the credentials of the run.
void addKnownCredential(std::string_view value);
// Adds password and the base64 of "login:password", the value of a Basic
// Authorization field.
void addKnownBasicCredentials(std::string_view login, std::string_view password);
// Adds the value of every quoted client_secret and access_token member of body,
// its JSON escapes resolved.
void learnCredentialsFrom(std::string_view body);
// Forgets every credential added; for tests.
void forgetKnownCredentialsForTesting();

// text with every occurrence of each credential replaced by kMask, by the rules
// above; text without one is returned unchanged.
std::string maskCredentials(std::string_view text, const std::vector<std::string>& credentials);
// maskCredentials with the credentials of the run.
std::string maskKnownCredentials(std::string_view text);

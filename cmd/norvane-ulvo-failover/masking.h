// The shown forms of URLs, requests and response bodies: every credential in
// them replaced by one fixed mask.
#pragma once

#include <string>
#include <string_view>

#include "cmd/norvane-ulvo-failover/http-transport.h"

// Stands for every hidden value; says nothing of the value, not even its length.
inline constexpr std::string_view kMask = "[REDACTED]";

// url with the password of its user info masked ("https://user:[REDACTED]@host/").
std::string displayUrl(std::string_view url);

// One line: method, URL, protocol and every header field of req, with the
// Authorization value masked. The body is not shown.
std::string requestSummary(const HttpRequest& req);

// body as text with the value of every "client_secret" and "access_token"
// member masked, also when body is not valid JSON.
std::string maskedResponseText(std::string_view body);

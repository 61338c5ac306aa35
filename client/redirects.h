// Following a redirect: where it leads and what the next request carries.
#pragma once

#include <optional>
#include <string>

#include "client/http-message.h"

// location (absolute or relative) resolved against the URL base, a blank or a
// byte above 0x7F in location percent-encoded first. Error: either does not
// parse; it reads "the redirect target "LOCATION" cannot be used: ...".
Result<std::string> resolveLocation(const std::string& base, const std::string& location);

// The request that follows resp to prev, or nullopt when resp is not a
// redirect to follow (a status other than 301, 302, 303, 307, 308, or no
// Location). 307 and 308 repeat method and body; 301, 302 and 303 drop the
// body, and turn a POST (303: anything but HEAD) into a GET. Authorization is
// dropped unless the new host is the old one or one of its subdomains.
// Errors: as resolveLocation's; a redirect from https to http (it is not
// followed, so nothing of the call is sent in clear text).
Result<std::optional<HttpRequest>> redirectedRequest(const HttpRequest& prev,
                                                     const HttpResponse& resp);

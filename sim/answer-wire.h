// How the simulator turns an answer into bytes on the wire: reason phrases,
// gzip bodies and the header fields an answer gets by default.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "sim/mock-storage-manager.h"

namespace sim {

// An answer ready to send: body already encoded, header fields complete apart
// from the framing (Content-Length, Connection) that the writer adds.
struct WireAnswer {
    int status = 200;
    std::string reason;
    HeaderList headers;
    std::string body;
    bool writeRaw = false;  // must be written by hand and the connection closed
};

// The standard reason phrase of status ("Not Found"), or "" when it has none.
std::string_view standardReason(int status);

// data compressed as one gzip (RFC 1952) member. Fails only when zlib does.
Result<std::string> gzipCompress(std::string_view data);

// True when headers hold a field called name, in any letter case.
bool hasField(const HeaderList& headers, std::string_view name);

// The answer with its body encoded, Content-Type application/json added to a
// body without one, Content-Encoding gzip added to a compressed body without
// one, and the reason phrase chosen. Fails only when compression does.
Result<WireAnswer> prepareAnswer(const ScriptedAnswer& answer);

// The complete HTTP/1.1 response for a connection that is closed after it:
// status line, the answer's fields, Content-Length (unless the answer frames
// its body itself, or its status has no body), "Connection: close", the body.
std::string formatClosingResponse(const WireAnswer& answer);

}  // namespace sim

/*
 * Turns a scripted answer into the response that goes out on the connection. prepareAnswer encodes
 * the body, fills in default header fields and the reason phrase, and decides whether the HTTP
 * library can write the result or it has to be written by hand. In the second case the caller
 * passes the prepared answer to formatClosingResponse, which builds the complete response as one
 * string. Both steps consult the same status table and the same framing test, and neither keeps
 * state between calls.
 */
#include "sim/answer-wire.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "common/format.h"

namespace sim {
namespace {

struct StatusPhrase {
    int status;
    std::string_view reason;
    // The HTTP library writes exactly this phrase for the status; the others
    // need the hand-written path, since it maps unknown codes to its 500 phrase.
    bool libraryAgrees;
};

// Statuses outside this table have no standard phrase here and take the hand-written path in
// prepareAnswer.
constexpr std::array kStatusPhrases{
    StatusPhrase{100, "Continue", false},
    StatusPhrase{200, "OK", true},
    StatusPhrase{201, "Created", true},
    StatusPhrase{202, "Accepted", true},
    StatusPhrase{203, "Non-Authoritative Information", true},
    StatusPhrase{204, "No Content", true},
    StatusPhrase{205, "Reset Content", false},
    StatusPhrase{206, "Partial Content", false},
    StatusPhrase{300, "Multiple Choices", false},
    StatusPhrase{301, "Moved Permanently", true},
    StatusPhrase{302, "Found", true},
    StatusPhrase{303, "See Other", true},
    StatusPhrase{304, "Not Modified", false},
    StatusPhrase{307, "Temporary Redirect", true},
    StatusPhrase{308, "Permanent Redirect", true},
    StatusPhrase{400, "Bad Request", true},
    StatusPhrase{401, "Unauthorized", true},
    StatusPhrase{402, "Payment Required", true},
    StatusPhrase{403, "Forbidden", true},
    StatusPhrase{404, "Not Found", true},
    StatusPhrase{405, "Method Not Allowed", true},
    StatusPhrase{406, "Not Acceptable", true},
    StatusPhrase{407, "Proxy Authentication Required", true},
    StatusPhrase{408, "Request Timeout", true},
    StatusPhrase{409, "Conflict", true},
    StatusPhrase{410, "Gone", true},
    StatusPhrase{411, "Length Required", true},
    StatusPhrase{412, "Precondition Failed", true},
    StatusPhrase{413, "Payload Too Large", true},
    StatusPhrase{414, "URI Too Long", true},
    StatusPhrase{415, "Unsupported Media Type", true},
    StatusPhrase{422, "Unprocessable Entity", true},
    StatusPhrase{429, "Too Many Requests", true},
    StatusPhrase{500, "Internal Server Error", true},
    StatusPhrase{501, "Not Implemented", true},
    StatusPhrase{502, "Bad Gateway", true},
    StatusPhrase{503, "Service Unavailable", true},
    StatusPhrase{504, "Gateway Timeout", true},
    StatusPhrase{505, "HTTP Version Not Supported", true},
};

// Linear search; the pointer refers to the static table, so it stays valid for the whole run. Null
// means that the status isn't listed.
const StatusPhrase* findStatus(int status) {
    const auto* it = std::find_if(kStatusPhrases.begin(), kStatusPhrases.end(),
                                  [status](const StatusPhrase& p) { return p.status == status; });
    return it == kStatusPhrases.end() ? nullptr : it;
}

// 1xx, 204 and 304 answers have no body and so no Content-Length.
bool statusHasBody(int status) {
    return status >= 200 && status != 204 && status != 304;
}

// Connection counts as framing too: an answer that sets only Connection gets no Content-Length,
// and its body ends where the connection closes.
bool framesItself(const HeaderList& headers) {
    return hasField(headers, "Content-Length") || hasField(headers, "Transfer-Encoding") ||
           hasField(headers, "Connection");
}

// Releases zlib's state on each way out of gzipCompress. The flag keeps deflateEnd away from a
// stream whose initialisation failed.
struct DeflateStream {
    z_stream stream{};
    bool initialised = false;
    ~DeflateStream() {
        if (initialised) {
            deflateEnd(&stream);
        }
    }
};

}  // namespace

std::string_view standardReason(int status) {
    const StatusPhrase* phrase = findStatus(status);
    return phrase == nullptr ? std::string_view{} : phrase->reason;
}

Result<std::string> gzipCompress(std::string_view data) {
    DeflateStream z;
    // 15 + 16: the largest window, wrapped as gzip rather than zlib.
    if (deflateInit2(&z.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(Error("deflateInit2 failed"));
    }
    z.initialised = true;
    // deflateBound must come after deflateInit2, since the bound depends on the chosen settings
    // and wrapper. With this much room a single Z_FINISH call can complete the stream, so no
    // output loop is needed.
    std::string out(deflateBound(&z.stream, static_cast<uLong>(data.size())) + 32, '\0');
    // zlib declares its input pointer without const but only reads through it.
    z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.stream.avail_in = static_cast<uInt>(data.size());
    z.stream.next_out = reinterpret_cast<Bytef*>(out.data());
    z.stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z.stream, Z_FINISH) != Z_STREAM_END) {
        return std::unexpected(Error("deflate did not finish the gzip stream"));
    }
    // Cuts the buffer from the estimated bound to the bytes actually produced.
    out.resize(z.stream.total_out);
    return out;
}

bool hasField(const HeaderList& headers, std::string_view name) {
    return std::ranges::any_of(
        headers, [name](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

Result<WireAnswer> prepareAnswer(const ScriptedAnswer& answer) {
    WireAnswer wire;
    wire.status = answer.status;
    wire.headers = answer.headers;
    if (answer.gzip) {
        // Even an empty body becomes a non-empty gzip member, so the Content-Type default below
        // applies to it as well.
        TRY_ASSIGN(wire.body, gzipCompress(answer.body));
        if (!hasField(wire.headers, "Content-Encoding")) {
            wire.headers.emplace_back("Content-Encoding", "gzip");
        }
    } else {
        wire.body = answer.body;
    }
    if (!wire.body.empty() && !hasField(wire.headers, "Content-Type")) {
        wire.headers.emplace_back("Content-Type", "application/json");
    }
    const StatusPhrase* phrase = findStatus(answer.status);
    // An explicit reason wins over the table. An unlisted status without a reason, such as 299,
    // keeps an empty phrase.
    wire.reason =
        answer.reason.empty() && phrase != nullptr ? std::string(phrase->reason) : answer.reason;
    // A 404 without a reason of its own goes through the library; a 206, a 299, a custom phrase or
    // a Content-Length field in the answer forces the hand-written path.
    wire.writeRaw = !answer.reason.empty() || phrase == nullptr || !phrase->libraryAgrees ||
                    framesItself(answer.headers);
    return wire;
}

std::string formatClosingResponse(const WireAnswer& answer) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, answer.reason);
    for (const auto& [name, value] : answer.headers) {
        out += fmt::format("{}: {}\r\n", name, value);
    }
    if (statusHasBody(answer.status) && !framesItself(answer.headers)) {
        out += fmt::format("Content-Length: {}\r\n", answer.body.size());
    }
    if (!hasField(answer.headers, "Connection")) {
        out += "Connection: close\r\n";
    }
    out += "\r\n";
    out += answer.body;
    return out;
}

}  // namespace sim

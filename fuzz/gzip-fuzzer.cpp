// Fuzzes reading response bodies. The first byte chooses:
// - even: the rest is a body announced as gzip; reading must end with the
//   bytes or an error, never crash or hang;
// - odd: the rest is compressed here (as one or two gzip members, or cut
//   short) and must read back to exactly itself, or fail when cut short.
// Bodies without Content-Encoding "gzip" and 204 answers come back unchanged
// (empty for 204).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/http-transport.h"
#include "fuzz/fuzz-check.h"

namespace {

std::string gzipMember(std::string_view data) {
    z_stream z{};
    check(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
          "deflateInit2");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    check(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

HttpResponse response(int status, std::string_view encoding, std::string body) {
    HttpResponse resp;
    resp.status = status;
    if (!encoding.empty()) {
        resp.headers.emplace_back("Content-Encoding", std::string(encoding));
    }
    resp.rawBody = std::move(body);
    return resp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (mode % 2 == 0) {
        (void)readHttpResponse(response(200, "gzip", std::string(rest)));
        const auto plain = readHttpResponse(response(200, "GZIP", std::string(rest)));
        check(plain && *plain == rest, "a body not announced as gzip changed");
        const auto none = readHttpResponse(response(204, "gzip", std::string(rest)));
        check(none && none->empty(), "a 204 body was read");
        return 0;
    }
    const std::string member = gzipMember(rest);
    std::string compressed = member;
    std::string expected(rest);
    if (mode & 2) {
        compressed += member;
        expected += rest;
    }
    if (mode & 4) {
        // Cut into the last member only: dropping a whole member leaves a
        // shorter stream that is complete.
        compressed.resize(compressed.size() - 1 - (mode >> 3) % (member.size() - 1));
        check(!readHttpResponse(response(200, "gzip", compressed)), "a cut gzip body was read");
        return 0;
    }
    const auto got = readHttpResponse(response(200, "gzip", compressed));
    check(got && *got == expected, "a gzip body did not read back");
    return 0;
}

// tls-reuse-check: reads an strace log (strace -f -xx -s 65535 -e
// trace=connect,sendto,write) of a client and tells how many TCP connections it
// opened to PORT, how many TLS ClientHello messages it sent and how many of
// those offered to resume an earlier session (a TLS 1.3 pre_shared_key
// extension, or a non-empty TLS 1.2 session ticket).
//
//   tls-reuse-check STRACE_LOG PORT CALLS
//
// Prints "connections N hellos N resumption_offers N"; exits 1 unless there was
// one connection and one full handshake for each of the CALLS calls and nothing
// offered a resumption.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t kSessionTicket = 35;
constexpr std::uint16_t kPreSharedKey = 41;

// The bytes of the first quoted argument of an strace line, written as \xHH.
std::vector<std::uint8_t> quotedBytes(const std::string& line) {
    std::vector<std::uint8_t> bytes;
    std::size_t at = line.find('"');
    if (at == std::string::npos) {
        return bytes;
    }
    for (++at; at + 3 < line.size() && line[at] == '\\' && line[at + 1] == 'x'; at += 4) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(at + 2, 2), nullptr, 16)));
    }
    return bytes;
}

struct Reader {
    const std::vector<std::uint8_t>& bytes;
    std::size_t at = 0;
    bool ok = true;

    std::uint32_t number(int width) {
        std::uint32_t value = 0;
        for (int i = 0; i < width; ++i) {
            if (at >= bytes.size()) {
                ok = false;
                return 0;
            }
            value = value << 8 | bytes[at++];
        }
        return value;
    }
    void skip(std::size_t n) {
        at += n;
        ok = ok && at <= bytes.size();
    }
};

// Whether a ClientHello record offers to resume a session; nullopt when the
// bytes are no ClientHello.
std::optional<bool> offersResumption(const std::vector<std::uint8_t>& bytes) {
    Reader r{bytes};
    if (r.number(1) != 0x16) {  // handshake record
        return std::nullopt;
    }
    r.skip(4);                  // version, length
    if (r.number(1) != 0x01) {  // ClientHello
        return std::nullopt;
    }
    r.skip(3 + 2 + 32);   // length, version, random
    r.skip(r.number(1));  // session id
    r.skip(r.number(2));  // cipher suites
    r.skip(r.number(1));  // compression methods
    const std::size_t end = r.number(2) + r.at;
    bool offers = false;
    while (r.ok && r.at + 4 <= end) {
        const std::uint32_t type = r.number(2);
        const std::uint32_t length = r.number(2);
        offers = offers || type == kPreSharedKey || (type == kSessionTicket && length > 0);
        r.skip(length);
    }
    if (!r.ok) {
        return std::nullopt;
    }
    return offers;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tls-reuse-check STRACE_LOG PORT CALLS\n");
        return 2;
    }
    std::ifstream log(argv[1]);
    if (!log) {
        std::perror(argv[1]);
        return 2;
    }
    const std::string port = std::string("sin_port=htons(") + argv[2] + ")";
    long connections = 0;
    long hellos = 0;
    long offers = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("connect(") != std::string::npos && line.find(port) != std::string::npos) {
            ++connections;
        } else if (line.find("sendto(") != std::string::npos ||
                   line.find("write(") != std::string::npos) {
            if (const auto resumes = offersResumption(quotedBytes(line))) {
                ++hellos;
                offers += *resumes ? 1 : 0;
            }
        }
    }
    std::printf("connections %ld hellos %ld resumption_offers %ld\n", connections, hellos, offers);
    const long calls = std::atol(argv[3]);
    return connections == calls && hellos == calls && offers == 0 ? 0 : 1;
}

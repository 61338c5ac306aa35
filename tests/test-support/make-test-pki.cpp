// make-test-pki DIR: writes a throwaway test authority and a server certificate
// for localhost and 127.0.0.1 signed by it (DIR/ca.pem, DIR/server.pem,
// DIR/server-key.pem). For the demo; never for real use.
#include <cstdio>
#include <string_view>

#include "tests/test-support/test-ca.h"

namespace {

constexpr const char* kUsage =
    "usage: make-test-pki DIR\n"
    "       make-test-pki --help\n"
    "\n"
    "Writes a throwaway test authority (DIR/ca.pem) and a server certificate for\n"
    "localhost and 127.0.0.1 signed by it (DIR/server.pem, DIR/server-key.pem).\n"
    "For tests and the demo only. A DIR that begins with \"-\" is refused: write it\n"
    "as ./-DIR.\n";

}  // namespace

int main(int argc, char** argv) {
    const std::string_view first = argc >= 2 ? argv[1] : "";
    if (argc == 2 && (first == "-h" || first == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 2 || first.starts_with('-')) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const auto pki = createTestPki(argv[1]);
    if (!pki) {
        std::fprintf(stderr, "make-test-pki: %s\n", pki.error().message().c_str());
        return 1;
    }
    return 0;
}

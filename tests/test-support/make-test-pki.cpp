// make-test-pki DIR: writes a throwaway test authority and a server certificate
// for localhost and 127.0.0.1 signed by it (DIR/ca.pem, DIR/server.pem,
// DIR/server-key.pem). For the demo; never for real use.
#include <cstdio>

#include "tests/test-support/test-ca.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-test-pki DIR\n");
        return 2;
    }
    const auto pki = createTestPki(argv[1]);
    if (!pki) {
        std::fprintf(stderr, "make-test-pki: %s\n", pki.error().message().c_str());
        return 1;
    }
    return 0;
}

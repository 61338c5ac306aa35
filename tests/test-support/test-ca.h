// Throwaway certificate authorities for HTTPS tests: a CA and a server
// certificate signed by it, as PEM files. Keys are EC P-256, so making one
// takes milliseconds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

struct TestPki {
    std::filesystem::path caCert;      // DIR/ca.pem: the authority a client trusts
    std::filesystem::path serverCert;  // DIR/server.pem
    std::filesystem::path serverKey;   // DIR/server-key.pem, mode 0600
};

struct TestPkiOptions {
    std::string caName = "Ulvo Test CA";
    // Subject alternative names of the server certificate.
    std::vector<std::string> dnsNames = {"localhost"};
    std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"};
    // A server certificate whose validity ended yesterday.
    bool expired = false;
    // A server key of RSA with this many bits instead of EC P-256 (0).
    int serverRsaBits = 0;
    // The server certificate signed with SHA-1 instead of SHA-256.
    bool sha1Signature = false;
};

// Makes a new CA and a server certificate signed by it, and writes ca.pem,
// server.pem and server-key.pem into dir (created when missing). Every call
// makes new keys, so two calls give two unrelated authorities. Returns the
// OpenSSL or file error that stopped it.
Result<TestPki> createTestPki(const std::filesystem::path& dir, const TestPkiOptions& options = {});

// A second authority, unrelated to any other: its server certificate (for
// localhost and 127.0.0.1) is not trusted by a client that trusts another
// call's ca.pem.
Result<TestPki> createUntrustedTestPki(const std::filesystem::path& dir);

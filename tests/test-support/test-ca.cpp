/*
 * Builds a small certificate chain in memory with OpenSSL and writes it out as PEM files.
 * createTestPki makes a self-signed CA first, then a server key and a certificate signed with the
 * CA's key, and writes files only when all of these exist. Each helper returns a Result, so the
 * first failing step ends the whole run with its error. OpenSSL objects are held in unique_ptr
 * types whose deleters call the matching free function, so early returns release them too.
 */
#include "tests/test-support/test-ca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BioFree {
    // BIO_free_all releases a whole chain of BIOs, and closes the descriptor of one made with
    // BIO_CLOSE.
    void operator()(BIO* p) const { BIO_free_all(p); }
};
struct BignumFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

constexpr long kHour = 60 * 60;
constexpr long kDay = 24 * kHour;

// The failed step and the error at the top of OpenSSL's queue.
Error opensslError(std::string_view step) {
    // ERR_get_error takes the earliest queued error. The rest are cleared so that a later failure
    // does not report them as its own.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "no OpenSSL error";
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    return errorf("{}: {}", step, text);
}

Result<Pkey> newP256Key() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) {
        return std::unexpected(opensslError("EVP_EC_gen"));
    }
    return key;
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The
// context supplies the certificates that some values are computed from: "hash" needs the subject's
// public key, and "keyid:always" needs the issuer's key identifier, so both must be set
// beforehand. For a self-signed certificate, issuer and cert are the same object.
Result<void> addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so ext still owns and frees its own object. Position -1 appends.
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
        return std::unexpected(opensslError(fmt::format("extension {}", value)));
    }
    return {};
}

// The top bit is forced to one, so the serial lies between 2^63 and 2^64 - 1 and cannot be zero.
// It is written straight into the certificate's own serial field.
Result<void> setRandomSerial(X509* cert) {
    Bignum serial(BN_new());
    if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
        return std::unexpected(opensslError("serial number"));
    }
    return {};
}

// A certificate for subjectName and key, valid from notBefore to notAfter
// seconds from now, not yet signed and without extensions.
Result<Certificate> newCertificate(const std::string& subjectName, EVP_PKEY* key, long notBefore,
                                   long notAfter) {
    Certificate cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        return std::unexpected(opensslError("X509_new"));
    }
    TRY(setRandomSerial(cert.get()));
    // The name belongs to the certificate: entries added here change it in place, and it must not
    // be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The first -1 has OpenSSL measure the string up to its terminating null, and the second
    // appends the entry.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(subjectName.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1) {
        return std::unexpected(opensslError("certificate fields"));
    }
    return cert;
}

Result<Pkey> newRsaKey(int bits) {
    Pkey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!key) {
        return std::unexpected(opensslError("EVP_RSA_gen"));
    }
    return key;
}

// Must come last, because the signature covers the issuer name, the dates and the extensions. The
// issuer name is copied from the issuer's subject, which is how a verifier links the two
// certificates.
Result<void> sign(X509* cert, X509* issuer, EVP_PKEY* issuerKey,
                  const EVP_MD* digest = EVP_sha256()) {
    if (X509_set_issuer_name(cert, X509_get_subject_name(issuer)) != 1 ||
        X509_sign(cert, issuerKey, digest) <= 0) {
        return std::unexpected(opensslError("X509_sign"));
    }
    return {};
}

// Validity starts an hour in the past, so a clock running slightly behind still accepts the
// certificate. The subject key identifier added here is what the server certificate's authority
// key identifier later refers to.
Result<Certificate> newCaCertificate(const std::string& name, EVP_PKEY* key) {
    TRY_ASSIGN(Certificate cert, newCertificate(name, key, -kHour, 30 * kDay));
    TRY(addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE"));
    TRY(addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
    TRY(addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
    TRY(sign(cert.get(), cert.get(), key));
    return cert;
}

// Joins the names in the form the extension parser reads: DNS names a and b give "DNS:a,DNS:b".
// With no names at all the result is empty.
std::string subjectAltNames(const TestPkiOptions& options) {
    std::string names;
    for (const auto& dns : options.dnsNames) {
        names += fmt::format("{}DNS:{}", names.empty() ? "" : ",", dns);
    }
    for (const auto& ip : options.ipAddresses) {
        names += fmt::format("{}IP:{}", names.empty() ? "" : ",", ip);
    }
    return names;
}

Result<Certificate> newServerCertificate(const TestPkiOptions& options, EVP_PKEY* key, X509* ca,
                                         EVP_PKEY* caKey) {
    // An expired certificate runs from two days ago to one day ago, so its start still precedes
    // its end. Otherwise it runs from an hour ago to 30 days ahead.
    const long notBefore = options.expired ? -2 * kDay : -kHour;
    const long notAfter = options.expired ? -kDay : 30 * kDay;
    const std::string subject =
        options.dnsNames.empty() ? std::string("test server") : options.dnsNames.front();
    TRY_ASSIGN(Certificate cert, newCertificate(subject, key, notBefore, notAfter));
    TRY(addExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE"));
    TRY(addExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature"));
    TRY(addExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth"));
    TRY(addExtension(cert.get(), ca, NID_authority_key_identifier, "keyid:always"));
    const std::string altNames = subjectAltNames(options);
    // With no names to list, the extension is left out instead of being built from an empty value.
    if (!altNames.empty()) {
        TRY(addExtension(cert.get(), ca, NID_subject_alt_name, altNames.c_str()));
    }
    // Only the server certificate's digest varies; the CA signs itself with the default SHA-256.
    TRY(sign(cert.get(), ca, caKey, options.sha1Signature ? EVP_sha1() : EVP_sha256()));
    return cert;
}

Result<Bio> openForWriting(const std::filesystem::path& path, int mode) {
    // Created with its final mode, so a key is never readable by others.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return std::unexpected(fileOpError("open", path.string(), errno));
    }
    // BIO_CLOSE hands the descriptor to the BIO. If no BIO was made, the descriptor is still owned
    // here and must be closed by hand.
    Bio bio(BIO_new_fd(fd, BIO_CLOSE));
    if (!bio) {
        ::close(fd);
        return std::unexpected(opensslError("BIO_new_fd"));
    }
    return bio;
}

Result<void> writeCertificate(const std::filesystem::path& path, X509* cert) {
    TRY_ASSIGN(Bio bio, openForWriting(path, 0644));
    // The flush is checked as well, so a failure to push out the data counts as a failed write.
    if (PEM_write_bio_X509(bio.get(), cert) != 1 || BIO_flush(bio.get()) != 1) {
        return std::unexpected(opensslError(fmt::format("write {}", path.string())));
    }
    return {};
}

Result<void> writePrivateKey(const std::filesystem::path& path, EVP_PKEY* key) {
    TRY_ASSIGN(Bio bio, openForWriting(path, 0600));
    // The null cipher writes the key unencrypted, so it can be loaded without a passphrase.
    if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        BIO_flush(bio.get()) != 1) {
        return std::unexpected(opensslError(fmt::format("write {}", path.string())));
    }
    return {};
}

}  // namespace

// The CA's private key is not written to dir and is freed on return, so no further certificate can
// be signed by this CA afterwards. A failure while writing can leave the earlier files in place.
Result<TestPki> createTestPki(const std::filesystem::path& dir, const TestPkiOptions& options) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return std::unexpected(fileOpError("mkdir", dir.string(), ec.value()));
    }
    TRY_ASSIGN(Pkey caKey, newP256Key());
    TRY_ASSIGN(Certificate ca, newCaCertificate(options.caName, caKey.get()));
    TRY_ASSIGN(Pkey serverKey,
               options.serverRsaBits > 0 ? newRsaKey(options.serverRsaBits) : newP256Key());
    TRY_ASSIGN(Certificate server,
               newServerCertificate(options, serverKey.get(), ca.get(), caKey.get()));

    const TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    TRY(writeCertificate(pki.caCert, ca.get()));
    TRY(writeCertificate(pki.serverCert, server.get()));
    TRY(writePrivateKey(pki.serverKey, serverKey.get()));
    return pki;
}

// The new key is what makes this authority unrelated; the different name also keeps a client from
// matching it to the default CA by subject.
Result<TestPki> createUntrustedTestPki(const std::filesystem::path& dir) {
    TestPkiOptions options;
    options.caName = "Ulvo Untrusted Test CA";
    return createTestPki(dir, options);
}

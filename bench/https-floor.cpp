// https-floor: the least work of the tool's HTTPS calls, for comparison with
// the tool. Makes the same calls as a run with --batch-size 1: the three
// authentication calls, then one failover call per name in LISTFILE. Every call
// has a fresh libcurl handle, its own connection and a full TLS handshake; the
// trusted authorities of the system bundle are parsed once and shared by all
// calls (with --ca-per-call, libcurl parses the bundle again for every call, as
// a new handle does by default).
//
//   https-floor BASEURL USER PASSWORD CLIENT_ID CLIENT_SECRET TOKEN LISTFILE [--ca-per-call]
//
// TOKEN is the complete Authorization value of the failover calls. Prints the
// number of calls made; exits 1 at the first call that fails or is not 2xx.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct StoreDeleter {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

X509_STORE* sharedStore = nullptr;

CURLcode installStore(CURL*, void* sslContext, void*) {
    X509_STORE_up_ref(sharedStore);
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), sharedStore);
    return CURLE_OK;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

struct Call {
    std::string url;
    std::string basicUser;  // empty: Authorization is `authorization`
    std::string basicPassword;
    std::string authorization;
    const char* contentType = nullptr;
    std::string body;
    bool post = false;
};

bool perform(const Call& call, bool caPerCall) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    CURL* h = easy.get();
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    const auto add = [&](const std::string& line) {
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    add("Accept-Encoding: gzip, identity");
    add("Accept:");
    add("Expect:");
    if (call.contentType != nullptr) {
        add(std::string("Content-Type: ") + call.contentType);
    }
    if (!call.authorization.empty()) {
        add("Authorization: " + call.authorization);
    }
    std::string response;
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (!caPerCall) {
        curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &installStore);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    if (!call.basicUser.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, call.basicUser.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, call.basicPassword.c_str());
    }
    if (call.post) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status < 200 || status > 299) {
        std::fprintf(stderr, "https-floor: %s: %s, status %ld\n", call.url.c_str(),
                     curl_easy_strerror(rc), status);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 && !(argc == 9 && std::strcmp(argv[8], "--ca-per-call") == 0)) {
        std::fprintf(stderr,
                     "usage: https-floor BASEURL USER PASSWORD CLIENT_ID CLIENT_SECRET TOKEN "
                     "LISTFILE [--ca-per-call]\n");
        return 2;
    }
    const std::string base = argv[1];
    const bool caPerCall = argc == 9;
    std::vector<std::string> names;
    std::ifstream list(argv[7]);
    for (std::string line; std::getline(list, line);) {
        if (!line.empty()) {
            names.push_back(line);
        }
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    X509_STORE_load_file(store.get(), kSystemBundle);
    sharedStore = store.get();

    std::vector<Call> calls(3);
    calls[0].url = base + "/api/2/users/me";
    calls[0].basicUser = argv[2];
    calls[0].basicPassword = argv[3];
    calls[1].url = base + "/api/2/clients";
    calls[1].basicUser = argv[2];
    calls[1].basicPassword = argv[3];
    calls[1].contentType = "application/json; charset=utf-8";
    calls[1].body = R"({"type":"agent","tenant_id":"tenant-0001","token_endpoint_auth_method":)"
                    R"("client_secret_basic","data":{"client_name":"norvane-ulvo-failover"}})";
    calls[1].post = true;
    calls[2].url = base + "/api/2/idp/token";
    calls[2].basicUser = argv[4];
    calls[2].basicPassword = argv[5];
    calls[2].contentType = "application/x-www-form-urlencoded";
    calls[2].body = "grant_type=client_credentials";
    calls[2].post = true;
    for (const std::string& name : names) {
        Call& call = calls.emplace_back();
        call.url = base + "/api/infra_manager/v1/accounts:failover";
        call.authorization = argv[6];
        call.contentType = "application/json; charset=utf-8";
        call.body = R"({"account_ids":[")" + name + R"("]})";
        call.post = true;
    }
    for (const Call& call : calls) {
        if (!perform(call, caPerCall)) {
            return 1;
        }
    }
    std::printf("%zu\n", calls.size());
    curl_global_cleanup();
    return 0;
}

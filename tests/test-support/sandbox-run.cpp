// sandbox-run: runs a program in a private mount namespace in which a fixture
// directory stands in for /etc/norvane and, optionally, a test CA bundle for the
// system's trusted authorities and a hosts file for /etc/hosts. The machine's
// own files are never touched. With --read-only, the directory DIR is read-only
// for the program, as on a file system mounted read-only.
//
//   sandbox-run --etc-norvane DIR [--ca-bundle FILE] [--hosts FILE] [--read-only DIR]
//               -- PROGRAM [ARGS...]
//
// Needs root (or CAP_SYS_ADMIN). Exits 125 when the sandbox cannot be made, and
// otherwise with the program's own status.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kSandboxFailed = 125;
constexpr const char* kEtcNorvane = "/etc/norvane";
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kHosts = "/etc/hosts";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "sandbox-run: %s: %s\n", what.c_str(), std::strerror(errno));
    _exit(kSandboxFailed);
}

void bindOver(const std::string& source, const char* target) {
    if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        fail(std::string("bind ") + source + " over " + target);
    }
}

// dir over itself, read-only.
void makeReadOnly(const std::string& dir) {
    bindOver(dir, dir.c_str());
    if (mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        fail("remount " + dir + " read-only");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string etcNorvane;
    std::string caBundle;
    std::string hosts;
    std::string readOnly;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        } else if (arg == "--etc-norvane" && i + 1 < argc) {
            etcNorvane = argv[++i];
        } else if (arg == "--ca-bundle" && i + 1 < argc) {
            caBundle = argv[++i];
        } else if (arg == "--hosts" && i + 1 < argc) {
            hosts = argv[++i];
        } else if (arg == "--read-only" && i + 1 < argc) {
            readOnly = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: sandbox-run --etc-norvane DIR [--ca-bundle FILE] [--hosts FILE] "
                         "[--read-only DIR] -- PROGRAM [ARGS...]\n");
            return kSandboxFailed;
        }
    }
    if (i >= argc || etcNorvane.empty()) {
        std::fprintf(stderr,
                     "usage: sandbox-run --etc-norvane DIR [--ca-bundle FILE] [--hosts FILE] "
                     "[--read-only DIR] -- PROGRAM [ARGS...]\n");
        return kSandboxFailed;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        fail("unshare");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("make / private");
    }
    if (mkdir(kEtcNorvane, 0755) != 0 && errno != EEXIST) {
        fail("mkdir /etc/norvane");
    }
    bindOver(etcNorvane, kEtcNorvane);
    if (!caBundle.empty()) {
        bindOver(caBundle, kSystemCaBundle);
    }
    if (!hosts.empty()) {
        bindOver(hosts, kHosts);
    }
    if (!readOnly.empty()) {
        makeReadOnly(readOnly);
    }
    execv(argv[i], argv + i);
    fail(std::string("exec ") + argv[i]);
}

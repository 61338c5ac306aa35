// make-gateway: writes a synthetic gateway for demos and benchmarks.
//
//   make-gateway DIR [--accounts N] [--failover-every K] [--list-file]
//
// DIR/etc-norvane/ulvo.config names DIR/gateway as the root; the reverse-proxy
// settings know two upstreams; account acc-NNNNNNN belongs to the first upstream
// when its number is even and to the second when odd, and every K-th account
// (default 10) is in failover state. With --list-file, DIR/accounts.txt lists
// every account name. Prints the two upstream UUIDs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kUpstreams[2] = {"6f0e2c1a-7d3b-4b8e-9f1a-2c3d4e5f6a7b",
                                       "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "make-gateway: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void makeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        fail("mkdir " + path);
    }
}

// Writes content to path, taken relative to dirFd (AT_FDCWD: the working directory).
void writeFileAt(int dirFd, const std::string& path, const std::string& content) {
    const int fd = openat(dirFd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("open " + path);
    }
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        fail("write " + path);
    }
    close(fd);
}

void writeFile(const std::string& path, const std::string& content) {
    writeFileAt(AT_FDCWD, path, content);
}

std::string accountName(long i) {
    char name[32];
    std::snprintf(name, sizeof name, "acc-%07ld", i);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: make-gateway DIR [--accounts N] [--failover-every K] [--list-file]\n");
        return 2;
    }
    const std::string dir = argv[1];
    long accounts = 300;
    long failoverEvery = 10;
    bool listFile = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--accounts" && i + 1 < argc) {
            accounts = std::atol(argv[++i]);
        } else if (arg == "--failover-every" && i + 1 < argc) {
            failoverEvery = std::atol(argv[++i]);
        } else if (arg == "--list-file") {
            listFile = true;
        } else {
            std::fprintf(stderr, "make-gateway: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    const std::string root = dir + "/gateway";
    for (const std::string& d :
         {dir, dir + "/etc-norvane", root, root + "/conf.d", root + "/var", root + "/var/files"}) {
        makeDir(d);
    }
    writeFile(dir + "/etc-norvane/ulvo.config", "root_dir = " + root + "\n");
    std::string rp = "# reverse proxy\nrp.enable = yes\n";
    for (const char* uuid : kUpstreams) {
        rp += std::string("rp.upstreams[") + uuid + "].address = 192.0.2." +
              (uuid == kUpstreams[0] ? "10" : "20") + ":443\n";
    }
    writeFile(root + "/conf.d/rp", rp);
    // Paths relative to the account-files directory keep a million accounts fast.
    const int filesDir = open((root + "/var/files").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (filesDir < 0) {
        fail("open " + root + "/var/files");
    }
    std::string list;
    for (long i = 0; i < accounts; ++i) {
        const std::string name = accountName(i);
        if (mkdirat(filesDir, name.c_str(), 0755) != 0 && errno != EEXIST) {
            fail("mkdir " + name);
        }
        const bool failedOver = failoverEvery > 0 && i % failoverEvery == 0;
        writeFileAt(filesDir, name + "/.info",
                    std::string("rp.home-dc-uid = ") + kUpstreams[i % 2] +
                        "\nfailover = " + (failedOver ? "1" : "0") + "\nquota = 1099511627776\n");
        if (listFile) {
            list += name + "\n";
        }
    }
    close(filesDir);
    if (listFile) {
        writeFile(dir + "/accounts.txt", list);
    }
    std::printf("%s\n%s\n", kUpstreams[0], kUpstreams[1]);
    return 0;
}

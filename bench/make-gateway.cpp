// make-gateway: writes a synthetic gateway for demos and benchmarks.
//
//   make-gateway DIR [--accounts N] [--failover-every K] [--list-file] [--seed S]
//
// DIR/etc-norvane/ulvo.config names DIR/gateway as the root; the reverse-proxy
// settings know two upstreams; account acc-NNNNNNN belongs to the first upstream
// when its number is even and to the second when odd, and every K-th account
// (default 10) is in failover state. With --list-file, DIR/accounts.txt lists
// every account name. Prints the two upstream UUIDs.
//
// With --seed, the accounts are drawn at random from S instead (the same S
// gives the same gateway): upstreams (also unknown ones, a missing key and one
// differing only in letter case), failover values ("1", "0", other texts,
// missing), and state files that are missing, malformed, a directory or a
// dangling link. The list file then holds a random choice of names with
// duplicates, comments, blank lines, blanks around names, CRLF line ends and
// names of no account.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>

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

// One random account's state file, written under filesDir/name.
class RandomAccounts {
  public:
    explicit RandomAccounts(unsigned seed) : random_(seed) {}

    void write(int filesDir, const std::string& name) {
        const std::string state = name + "/.info";
        const int kind = percent();
        if (kind < 5) {
            return;  // a directory without a state file
        }
        if (kind < 10) {
            writeFileAt(filesDir, state, "failover\n");  // malformed
            return;
        }
        if (kind < 13) {
            if (mkdirat(filesDir, state.c_str(), 0755) != 0 && errno != EEXIST) {
                fail("mkdir " + state);
            }
            return;
        }
        if (kind < 15) {
            if (symlinkat("../no-such-account/.info", filesDir, state.c_str()) != 0 &&
                errno != EEXIST) {
                fail("symlink " + state);
            }
            return;
        }
        writeFileAt(filesDir, state, upstreamLine() + failoverLine() + "quota = 1\n");
    }

    // A list file: names of accounts (some twice), of no account, and the
    // things a list file may hold besides names.
    std::string listFile(long accounts) {
        std::string list = "# accounts to move\n\n";
        for (long i = 0; i < accounts; ++i) {
            const int pick = percent();
            if (pick < 40) {
                continue;
            }
            const std::string name = accountName(i);
            const int form = percent();
            if (form < 5) {
                list += "  " + name + "\t\n";
            } else if (form < 10) {
                list += name + "\r\n";
            } else if (form < 13) {
                list += "# " + name + "\n";
            } else if (form < 15) {
                list += name + " # remark\n";
            } else if (form < 18) {
                list += "no-such-" + name + "\n";
            } else {
                list += name + "\n";
            }
            if (pick > 92) {
                list += name + "\n";  // again
            }
            if (pick % 17 == 0) {
                list += "\n   \n";
            }
        }
        return list;
    }

  private:
    int percent() { return static_cast<int>(random_() % 100); }

    std::string upstreamLine() {
        const int pick = percent();
        std::string uuid;
        if (pick < 45) {
            uuid = kUpstreams[0];
        } else if (pick < 80) {
            uuid = kUpstreams[1];
        } else if (pick < 90) {
            uuid = "0e1d2c3b-4a59-4867-8756-a4b3c2d1e0f9";
        } else if (pick < 95) {
            return "";
        } else {
            uuid = "6F0E2C1A-7D3B-4B8E-9F1A-2C3D4E5F6A7B";
        }
        return "rp.home-dc-uid = " + uuid + "\n";
    }

    std::string failoverLine() {
        static constexpr const char* kOthers[] = {"true", "01", "yes", "0 "};
        const int pick = percent();
        if (pick < 40) {
            return "failover = 1\n";
        }
        if (pick < 80) {
            return "failover = 0\n";
        }
        if (pick < 90) {
            return "";
        }
        return std::string("failover = ") + kOthers[pick % 4] + "\n";
    }

    std::mt19937 random_;
};

constexpr const char* kUsage =
    "usage: make-gateway DIR [--accounts N] [--failover-every K] [--list-file] [--seed S]\n"
    "       make-gateway --help\n"
    "\n"
    "Writes a synthetic gateway under DIR: DIR/etc-norvane/ulvo.config naming\n"
    "DIR/gateway as the root, reverse-proxy settings with two upstreams, and N account\n"
    "state files (default 300), alternately of the first and the second upstream, every\n"
    "K-th in failover state (default 10). --seed S draws the accounts at random from S\n"
    "instead, with broken and unusual state files. --list-file also writes\n"
    "DIR/accounts.txt. Prints the two upstream UUIDs.\n"
    "A DIR that begins with \"-\" is refused: write it as ./-DIR.\n";

}  // namespace

int main(int argc, char** argv) {
    const std::string_view first = argc >= 2 ? argv[1] : "";
    if (first == "-h" || first == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2 || first.starts_with('-')) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string dir = argv[1];
    long accounts = 300;
    long failoverEvery = 10;
    bool listFile = false;
    std::optional<RandomAccounts> randomAccounts;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--accounts" && i + 1 < argc) {
            accounts = std::atol(argv[++i]);
        } else if (arg == "--failover-every" && i + 1 < argc) {
            failoverEvery = std::atol(argv[++i]);
        } else if (arg == "--list-file") {
            listFile = true;
        } else if (arg == "--seed" && i + 1 < argc) {
            randomAccounts.emplace(static_cast<unsigned>(std::atol(argv[++i])));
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
        if (randomAccounts) {
            randomAccounts->write(filesDir, name);
            continue;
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
        writeFile(dir + "/accounts.txt",
                  randomAccounts ? randomAccounts->listFile(accounts) : list);
    }
    std::printf("%s\n%s\n", kUpstreams[0], kUpstreams[1]);
    return 0;
}

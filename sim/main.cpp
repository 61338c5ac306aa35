// mock-storage-manager: the Storage Manager simulator as a program, for
// end-to-end tests and the demo. Serves on 127.0.0.1 until SIGTERM or SIGINT.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/unique-fd.h"
#include "sim/account-states.h"
#include "sim/mock-storage-manager.h"
#include "sim/script-file.h"

namespace {

// Exit statuses: kExitUsage is for a wrong command line, kExitFailure for files, scripts or a port
// that can't be used.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    R"(usage: mock-storage-manager [options]
  --port N               port on 127.0.0.1 (default 0: any free port)
  --tls-cert FILE        serve HTTPS with this PEM certificate (needs --tls-key)
  --tls-key FILE         the certificate's PEM private key
  --port-file FILE       write the bound port to FILE once listening
  --log FILE             append one JSON line per request to FILE
  --script FILE          scripted answers and replaced defaults (JSON)
  --tenant-id TEXT       tenant_id of /api/2/users/me
  --client-id TEXT       client_id issued by /api/2/clients
  --client-secret TEXT   client_secret issued by /api/2/clients
  --access-token TEXT    access_token issued by /api/2/idp/token
  --token-type TEXT      token_type issued by /api/2/idp/token
  --user TEXT            accept only this user name on the user's calls
  --password TEXT        accept only this password on the user's calls
  --gateway-root DIR     like the real service, set each accepted account's state
                         (the failover key of DIR/var/files/<account>/.info)
  --state-delay-ms N     how long after accepting a batch (default 500)
  --help                 show this text
Prints "listening on <base URL>" once serving; runs until SIGTERM or SIGINT.
)";

// The command line after parsing. An empty path means that the feature is off, which main tests
// before it sets up each one; port 0 asks for a free port.
struct Options {
    sim::SimulatorConfig config;
    int port = 0;
    std::string portFile;
    std::string logFile;
    std::string scriptFile;
    std::string gatewayRoot;
    int stateDelayMs = 500;
};

// Ends the process, so callers can use a checked value right after the test without a further
// branch.
[[noreturn]] void fail(int status, const std::string& message) {
    fmt::print(stderr, "mock-storage-manager: {}\n", message);
    std::exit(status);
}

// A whole number from 0 to 65535; what names it in the message.
int parseNumber(const std::string& text, std::string_view what) {
    std::size_t used = 0;
    // Starts at -1 so that empty text is refused: std::stoi throws, used is 0 and equals the empty
    // size, and only the negative number gives the failure away.
    int number = -1;
    try {
        number = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Comparing used with the length refuses trailing characters: for "80x" stoi returns 80 with
    // used 2, but the text has 3 characters. The upper limit is that of a port and also caps the
    // state delay at 65535 ms.
    if (used != text.size() || number < 0 || number > 65535) {
        fail(kExitUsage, fmt::format("invalid {} \"{}\"", what, text));
    }
    return number;
}

// Accepts "--name value" and "--name=value". When an option is repeated, the last value wins.
Options parseOptions(int argc, char** argv) {
    Options options;
    // Plain text options map straight to the field they fill, so a new one needs only an entry
    // here and a line in the usage text. The pointers refer to the local options object and are
    // used only within this function.
    std::map<std::string, std::string*, std::less<>> texts = {
        {"--tls-cert", &options.config.certFile},
        {"--tls-key", &options.config.keyFile},
        {"--port-file", &options.portFile},
        {"--log", &options.logFile},
        {"--script", &options.scriptFile},
        {"--gateway-root", &options.gatewayRoot},
        {"--tenant-id", &options.config.tenantId},
        {"--client-id", &options.config.clientId},
        {"--client-secret", &options.config.clientSecret},
        {"--access-token", &options.config.accessToken},
        {"--token-type", &options.config.tokenType},
    };
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::optional<std::string> value;
        // Splits at the first "=", so the value may contain more of them: "--client-secret=a=b"
        // gives the name "--client-secret" and the value "a=b".
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Tested before a value is demanded, since --help takes none.
        if (name == "--help") {
            fmt::print("{}", kUsage);
            std::exit(0);
        }
        if (!value) {
            if (i + 1 >= argc) {
                fail(kExitUsage, fmt::format("option {} needs a value\n{}", name, kUsage));
            }
            // The next argument is taken as the value whatever it looks like, even when it starts
            // with "--".
            value = argv[++i];
        }
        if (name == "--port") {
            options.port = parseNumber(*value, "port");
        } else if (name == "--state-delay-ms") {
            options.stateDelayMs = parseNumber(*value, "delay");
        } else if (name == "--user") {
            options.config.expectedUser = *value;
        } else if (name == "--password") {
            options.config.expectedPassword = *value;
        } else if (const auto it = texts.find(name); it != texts.end()) {
            *it->second = *value;
        } else {
            fail(kExitUsage, fmt::format("unknown option {}\n{}", name, kUsage));
        }
    }
    // True when exactly one of the two is given. TLS is then derived from the certificate alone,
    // which is enough once both are known to be set or unset together.
    if (options.config.certFile.empty() != options.config.keyFile.empty()) {
        fail(kExitUsage, "--tls-cert and --tls-key go together");
    }
    options.config.tls = !options.config.certFile.empty();
    return options;
}

Result<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(fileOpError("open", path, errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads, parses and applies the script before the server starts, so the first request already
// meets it. A file that can't be read or parsed ends the program instead of serving half a setup.
void loadScript(const std::string& path, sim::MockStorageManager& simulator) {
    const auto text = readWholeFile(path);
    if (!text) {
        fail(kExitFailure, text.error().message());
    }
    const auto script = sim::parseScript(*text);
    if (!script) {
        fail(kExitFailure, fmt::format("script {}: {}", path, script.error()));
    }
    sim::applyScript(*script, simulator);
}

// Each line goes out in one write to a file opened for appending, so lines of
// concurrent requests never interleave.
void logRequestsTo(const std::string& path, sim::MockStorageManager& simulator) {
    // Shared ownership lets the observer keep the descriptor after this function returns. Mode
    // 0600 applies only when the file is created here; an existing one keeps its mode.
    auto fd = std::make_shared<UniqueFd>(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd->valid()) {
        fail(kExitFailure, fileOpError("open", path, errno).message());
    }
    simulator.onRequest([fd](const sim::RecordedRequest& request) {
        const std::string line = sim::requestLogLine(request) + "\n";
        // A failed write is reported but doesn't stop the simulator, so the request still gets its
        // answer.
        if (::write(fd->get(), line.data(), line.size()) < 0) {
            fmt::print(stderr, "mock-storage-manager: write {}: {}\n", "log", errnoText(errno));
        }
    });
}

// Written under a temporary name and renamed, so that a reader never sees a
// partial port number.
void writePortFile(const std::string& path, int port) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << "\n";
        // Flushing here surfaces write errors before the rename, so a file that failed to write
        // never takes the final name.
        if (!out.flush()) {
            fail(kExitFailure, fileOpError("write", temporary, errno).message());
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        fail(kExitFailure, fmt::format("rename {}: {}", temporary, ec.message()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    sim::MockStorageManager simulator(options.config);
    if (!options.scriptFile.empty()) {
        loadScript(options.scriptFile, simulator);
    }
    if (!options.logFile.empty()) {
        logRequestsTo(options.logFile, simulator);
    }
    // Declared after the simulator and therefore destroyed before it. The observer below holds a
    // reference to this variable, which is why main removes that observer before returning.
    std::optional<sim::AccountStateWriter> stateWriter;
    if (!options.gatewayRoot.empty()) {
        stateWriter.emplace(options.gatewayRoot, std::chrono::milliseconds(options.stateDelayMs));
        simulator.onBatchAccepted(
            [&stateWriter](bool failover, const std::vector<std::string>& accounts) {
                stateWriter->accepted(failover, accounts);
            });
    }

    // Blocked before the server's threads exist, so that they inherit the mask
    // and the signals reach sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (!simulator.start(options.port)) {
        fail(kExitFailure,
             options.config.tls
                 ? fmt::format("cannot listen on 127.0.0.1:{} with certificate {} and key {}",
                               options.port, options.config.certFile, options.config.keyFile)
                 : fmt::format("cannot listen on 127.0.0.1:{}", options.port));
    }
    // Only after a successful start is the real port known when port 0 was asked for, and the
    // file's appearance tells a waiting script that connections are accepted.
    if (!options.portFile.empty()) {
        writePortFile(options.portFile, simulator.port());
    }
    fmt::print("listening on {}\n", simulator.baseUrl());
    // Output to a pipe is buffered in full, so without the flush a parent process waiting for this
    // line wouldn't see it while the server runs.
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    // Stopping first lets running handlers finish, so none can still be using the state writer
    // when the observer is cleared.
    simulator.stop();
    simulator.onBatchAccepted({});
    return 0;
}

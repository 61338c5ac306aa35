#include "diag/diag.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <new>
#include <utility>

#include "common/error.h"

namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the run is doing and the status it ends with if memory runs out then.
struct RunStep {
    ExitStatus outOfMemoryStatus = kExitConfig;
    std::string_view what = "starting";
    long long number = 0;
};

bool g_traceEnabled = false;
FatalExitHook g_fatalExitHook = nullptr;
OutputHooks g_outputHooks;

// Has what the program draws on the terminal taken off (the clear hook).
void clearOutput() {
    if (g_outputHooks.clear != nullptr) {
        g_outputHooks.clear();
    }
}

RunStep& runStep() {
    static RunStep step;
    return step;
}

// Opens /dev/null on every one of descriptors 0, 1 and 2 that is closed.
// Returns 0 or the errno of the failed open.
int openClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor: this one, as those below it are open.
        if (::open("/dev/null", O_RDWR) < 0) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

void setOutputHooks(OutputHooks hooks) {
    g_outputHooks = hooks;
}

void runBeforeFatalMessageHook() {
    if (g_outputHooks.beforeFatalMessage != nullptr) {
        g_outputHooks.beforeFatalMessage();
    }
}

void writeStdout(std::string_view text) {
    clearOutput();
    writeAll(STDOUT_FILENO, text);
}

void writeStderr(std::string_view text) {
    if (g_outputHooks.beforeWriting != nullptr) {
        g_outputHooks.beforeWriting(STDERR_FILENO);
    }
    writeAll(STDERR_FILENO, text);
}

void exitProcess(int status) {
    clearOutput();
    std::_Exit(status);
}

void setTraceEnabled(bool on) {
    g_traceEnabled = on;
}

bool traceEnabled() {
    return g_traceEnabled;
}

void setFatalExitHook(FatalExitHook hook) {
    g_fatalExitHook = hook;
}

std::string runFatalExitHook(int status, std::string_view message) {
    // A hook that ends the process through dief must not come back here.
    const FatalExitHook hook = std::exchange(g_fatalExitHook, nullptr);
    return hook != nullptr ? hook(status, message) : std::string();
}

void prepareProcess() {
    if (const int err = openClosedStandardStreams(); err != 0) {
        dief(kExitConfig, "{}", fileOpError("open", "/dev/null", err));
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::set_new_handler(dieOutOfMemory);
}

void setOutOfMemoryExit(ExitStatus status, std::string_view step, long long stepNumber) {
    runStep() = {status, step, stepNumber};
}

void dieOutOfMemory() {
    const RunStep& step = runStep();
    constexpr std::string_view kPrefix = "out of memory while ";
    char message[256];
    char* out = std::copy(kPrefix.begin(), kPrefix.end(), message);
    char* const last = message + sizeof message - 1;  // room for the newline
    const std::string_view what =
        step.what.substr(0, std::min(step.what.size(), static_cast<std::size_t>(last - out - 24)));
    out = std::copy(what.begin(), what.end(), out);
    if (step.number != 0) {
        *out++ = ' ';
        out = std::to_chars(out, last, step.number).ptr;
    }
    *out++ = '\n';
    writeStderr(std::string_view(message, static_cast<std::size_t>(out - message)));
    exitProcess(step.outOfMemoryStatus);
}

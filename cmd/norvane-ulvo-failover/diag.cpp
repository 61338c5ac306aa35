/*
 * Writes text to the standard streams with direct write calls and ends the process, calling
 * statusClear first in each case.
 */
#include "cmd/norvane-ulvo-failover/diag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cmd/norvane-ulvo-failover/args.h"

namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                // A signal handled during the call is no failure, so the same bytes are tried
                // again.
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void writeStdout(std::string_view text) {
    statusClear();
    writeAll(STDOUT_FILENO, text);
}

void writeStderr(std::string_view text) {
    statusClear();
    writeAll(STDERR_FILENO, text);
}

void exitProcess(int status) {
    statusClear();
    std::_Exit(status);
}

bool traceEnabled() {
    return options().trace;
}

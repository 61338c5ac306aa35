// Diagnostics: the exit statuses, fatal exit and the -V trace.
//
// Both streams are written straight to their file descriptors, without
// buffering, so every line written before an exit has reached its stream.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// Every status the tool can end with.
enum ExitStatus : int {
    kExitOk = 0,
    kExitParserRejected = 2,
    kExitUsage = 10,
    kExitGatewayRoot = 20,
    kExitHttp = 50,
    kExitLockError = 80,
    kExitLockTimeout = 90,
    kExitTooManyRequests = 110,
    kExitBackendTypeMandate = 120,
    kExitInvalidBackendType = 130,
    kExitConfig = 255,
};

// What a program draws on its terminal besides the text written here (the
// tool's status line) takes itself off through these hooks before that text
// lands on the screen. Each is a plain function, null for none; they are
// reached from the out-of-memory path and must not allocate.
struct OutputHooks {
    // Before text is written to standard output, and before the process ends.
    void (*clear)() = nullptr;
    // Before text is written to fd (standard error).
    void (*beforeWriting)(int fd) = nullptr;
    // Right before the message of a fatal exit is made and written.
    void (*beforeFatalMessage)() = nullptr;
};

// Installs hooks; none at start. Set once, at the start of the program, before
// any other thread runs.
void setOutputHooks(OutputHooks hooks);

// Runs the beforeFatalMessage hook, if any; dief calls it.
void runBeforeFatalMessageHook();

// Writes text to standard output or standard error at once.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Ends the process at once with status; no clean-up runs.
[[noreturn]] void exitProcess(int status);

// Turns the trace on or off; the command line turns it on for -V. Off at start.
void setTraceEnabled(bool on);

// Whether the trace is on.
bool traceEnabled();

// Prepares the process before anything is opened: descriptors 0, 1 and 2 are
// made open (on /dev/null where they are closed), so that no file of the run
// takes their place and receives its output; SIGPIPE is ignored, so that a
// reader that goes away costs the run its output, never the run itself; an
// allocation that fails ends the process as dieOutOfMemory says. Ends the
// process with status 255 when /dev/null cannot be opened.
void prepareProcess();

// How the run ends if memory runs out from now on: "out of memory while
// <step>" (with stepNumber when not 0) on standard error, then status. step
// names what the run is doing ("sending batch"); it is kept, not copied: a
// literal.
void setOutOfMemoryExit(ExitStatus status, std::string_view step, long long stepNumber = 0);

// Writes "out of memory while <step>" to standard error and ends the process
// with the status setOutOfMemoryExit gave. Allocates nothing.
[[noreturn]] void dieOutOfMemory();

// Told by dief of the status and the message a run ends with, right before the
// message is written; returns text to write after it ("" for none). The
// program sets it (the run history); none at start.
using FatalExitHook = std::string (*)(int status, std::string_view message);
void setFatalExitHook(FatalExitHook hook);

// What the hook returns for status and message; "" when no hook is set.
std::string runFatalExitHook(int status, std::string_view message);

// Writes the message and a newline to standard error and ends the process with
// status. Never returns.
template <typename... Args>
[[noreturn]] void dief(int status, fmt::format_string<Args...> format, Args&&... args) {
    runBeforeFatalMessageHook();
    const std::string message = fmt::format(format, std::forward<Args>(args)...);
    const std::string after = runFatalExitHook(status, message);
    writeStderr(message + "\n" + after);
    exitProcess(status);
}

// With -V, writes the message and a newline to standard error; otherwise nothing.
template <typename... Args>
void traceProgressf(fmt::format_string<Args...> format, Args&&... args) {
    if (traceEnabled()) {
        writeStderr(fmt::format(format, std::forward<Args>(args)...) + "\n");
    }
}

/*
 * Runs a child process on a pseudo-terminal and gathers what it writes, and works out from such
 * bytes what a screen would show. The constructor forks the child and starts a reader thread,
 * which appends output to two strings under one mutex. Callers waiting for some text sleep on a
 * condition variable until it arrives or the output ends. wait() joins the reader before it reaps
 * the child, and the destructor kills a child that was not waited for.
 */
#include "tests/test-support/terminal-run.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/test-support/run-process.h"

TerminalChild::TerminalChild(const std::vector<std::string>& argv, Options options) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = options.columns;
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) {
        throw std::runtime_error("openpty failed");
    }
    int outPipe[2] = {-1, -1};
    if (!options.stdoutOnTerminal && pipe2(outPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : options.env) {
        env.push_back(const_cast<char*>(e.c_str()));
    }
    env.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Only a session leader without a controlling terminal can acquire one, so setsid() comes
        // before TIOCSCTTY.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(options.stdoutOnTerminal ? slave : outPipe[1], STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        closefrom(3);
        if (options.env.empty()) {
            execv(args[0], args.data());
        } else {
            execve(args[0], args.data(), env.data());
        }
        _exit(127);
    }
    // The parent must drop its copy of this end, or the master would not report the end of output
    // once the child has exited.
    close(slave);
    if (!options.stdoutOnTerminal) {
        close(outPipe[1]);
        outFd_ = outPipe[0];
    }
    reader_ = std::thread([this] { collect(); });
}

TerminalChild::~TerminalChild() {
    if (!waited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
}

void TerminalChild::collect() {
    std::vector<int> fds = {master_};
    if (outFd_ >= 0) {
        fds.push_back(outFd_);
    }
    readToEnd(fds, [this](std::size_t i, std::string_view data) {
        const std::lock_guard lock(mutex_);
        (i == 0 ? terminal_ : out_).append(data);
        changed_.notify_all();
    });
    const std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

bool TerminalChild::waitForTerminal(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // done_ also ends the wait, so the text is searched for again to tell a match from output that
    // ended without it.
    return changed_.wait_for(lock, timeout, [&] {
        return terminal_.find(text) != std::string::npos || done_;
    }) && terminal_.find(text) != std::string::npos;
}

TerminalResult TerminalChild::wait() {
    // Once the reader has finished, terminal_ and out_ can be read without the lock. The thread
    // can be joined only once, so wait() must not be called twice.
    reader_.join();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    TerminalResult result;
    // A child ended by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.terminal = terminal_;
    result.out = out_;
    return result;
}

TerminalResult runOnTerminal(const std::vector<std::string>& argv, TerminalChild::Options options) {
    TerminalChild child(argv, options);
    return child.wait();
}

// Each byte takes one column, and long lines do not wrap. For example, ab, a carriage return and c
// leave cb.
std::string screenOf(std::string_view bytes) {
    std::vector<std::string> lines(1);
    std::size_t row = 0;
    std::size_t col = 0;
    const auto put = [&](std::string_view text) {
        std::string& line = lines[row];
        if (line.size() < col) {
            line.resize(col, ' ');
        }
        line.replace(col, text.size(), text);
        col += text.size();
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            // The column is kept: ab, a line feed and c give a second line of two spaces and then
            // c.
            if (++row == lines.size()) {
                lines.emplace_back();
            }
        } else if (bytes.substr(i, 3) == "\033[K") {
            if (lines[row].size() > col) {
                lines[row].resize(col);
            }
            // Together with the loop's own step this passes all three bytes of the sequence.
            i += 2;
        } else if (c == '\033') {
            put("<ESC>");
        } else {
            put(std::string_view(&bytes[i], 1));
        }
    }
    std::string screen = lines[0];
    for (std::size_t r = 1; r < lines.size(); ++r) {
        screen += "\n" + lines[r];
    }
    return screen;
}

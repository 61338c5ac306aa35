// Runs a program with its standard error on a pseudo-terminal, as an operator
// at a terminal would, and tells what the terminal received and what stays on
// its screen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct TerminalResult {
    int status = -1;       // exit status, or 128 + signal number
    std::string terminal;  // every byte the terminal received
    std::string out;       // standard output, when it was a pipe
};

class TerminalChild {
  public:
    struct Options {
        bool stdoutOnTerminal = false;  // else a pipe
        unsigned short columns = 300;
        std::vector<std::string> env;  // replaces the environment when not empty
    };

    explicit TerminalChild(const std::vector<std::string>& argv, Options options);
    explicit TerminalChild(const std::vector<std::string>& argv) : TerminalChild(argv, Options{}) {}
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;
    ~TerminalChild();

    pid_t pid() const { return pid_; }

    // Waits until the terminal has received text; false when it has not within
    // timeout or the child closed the terminal first.
    bool waitForTerminal(std::string_view text, std::chrono::milliseconds timeout);

    // Reads to the end and waits for the child.
    TerminalResult wait();

  private:
    void collect();

    pid_t pid_ = -1;
    int master_ = -1;
    int outFd_ = -1;
    bool waited_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string terminal_;
    std::string out_;
    bool done_ = false;
    std::thread reader_;
};

TerminalResult runOnTerminal(const std::vector<std::string>& argv,
                             TerminalChild::Options options = {});

// The screen after the terminal has received bytes: its lines joined with
// newlines, with carriage returns, line feeds and "erase to the end of the
// line" (ESC [ K) applied; any other escape character shows as "<ESC>".
std::string screenOf(std::string_view bytes);

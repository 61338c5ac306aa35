// Runs a program as a child process and collects what it wrote and how it ended.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    // The child's peak resident size (its VmHWM; the largest of it and the
    // programs it ran in its place), in KiB.
    long peakResidentKiB = 0;
};

// A running child whose standard output and error are pipes.
class ChildProcess {
  public:
    // Starts argv[0] with the given arguments (argv[0] is passed as is). env
    // replaces the environment when not empty.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Reads both streams to their end and waits for the child.
    ProcessResult wait();

  private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool waited_ = false;
};

// Reads the descriptors until each one ends (end of file, or an error such as
// the EIO of a pseudo-terminal's master once its other side is closed), and
// closes each as it ends; onData hears which one (its index) gave what.
void readToEnd(std::vector<int> fds,
               const std::function<void(std::size_t index, std::string_view data)>& onData);

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

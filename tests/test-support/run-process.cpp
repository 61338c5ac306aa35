/*
 * Starts a program with fork and exec, its output and error on two pipes and its input empty, then
 * gathers both streams and its exit status. wait() first drains the pipes through readToEnd() and
 * only then reaps the child, since a child blocked on a full pipe would never end. runProcess()
 * does it all in one call.
 */
#include "tests/test-support/run-process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The pointers borrow from argv and env, which stay alive until the exec. Building the arrays
    // before fork() keeps allocation out of the child, where another thread's lock could stay
    // held.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // dup2 leaves close-on-exec off the copies, so the program keeps these while the original
        // pipe ends close at exec.
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        if (env.empty()) {
            execv(args[0], args.data());
        } else {
            execve(args[0], args.data(), envp.data());
        }
        _exit(127);
    }
    // While the parent held a write end, its reads would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
    if (!waited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
}

void readToEnd(std::vector<int> fds,
               const std::function<void(std::size_t, std::string_view)>& onData) {
    std::vector<pollfd> polled;
    for (const int fd : fds) {
        polled.push_back({fd, POLLIN, 0});
    }
    std::size_t open = polled.size();
    while (open > 0) {
        if (poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) {
                continue;
            }
            char buf[65536];
            const ssize_t n = read(polled[i].fd, buf, sizeof buf);
            if (n > 0) {
                onData(i, std::string_view(buf, static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                close(polled[i].fd);
                // poll() skips negative descriptors, so the other streams keep their index for
                // onData.
                polled[i].fd = -1;
                --open;
            }
        }
    }
}

ProcessResult ChildProcess::wait() {
    ProcessResult result;
    readToEnd({outFd_, errFd_}, [&](std::size_t i, std::string_view data) {
        (i == 0 ? result.out : result.err).append(data);
    });
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    waited_ = true;
    // A child killed by SIGKILL (9) gives 137, as in a shell.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peakResidentKiB = usage.ru_maxrss;
    return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
    ChildProcess child(argv, env);
    return child.wait();
}

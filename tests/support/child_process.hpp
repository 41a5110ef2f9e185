#pragma once
// A program a test starts and always ends: spawned directly (no shell) with extra environment
// entries, its standard output readable through a pipe, and killed by PID (SIGTERM, then
// SIGKILL after a bounded wait) and reaped when the object goes.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace sorvi::testing {

class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;  // set on top of this process's environment
        bool capture_stdout = false;
        // Standard error to /dev/null instead of ours (servers and tools that chatter).
        bool quiet = false;
        // Extra descriptor the child gets as fd 3 (for -displayfd); -1 for none.
        int fd3 = -1;
    };

    // Empty when the program could not be started (error() says why).
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    // The read end of the child's standard output (-1 without capture).
    int stdout_fd() const { return stdout_fd_; }
    // Waits for the child to exit on its own; its exit code, or none on time-out or a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Ends the child (SIGTERM, SIGKILL after a second) and reaps it.
    void stop();

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    bool reaped_ = false;
    std::string error_;
};

// Runs a program to its end (bounded by `timeout`, then killed) and returns its standard output;
// none when it did not exit with code 0.
std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& env = {},
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace sorvi::testing

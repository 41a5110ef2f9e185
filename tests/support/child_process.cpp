/*
 * Starts a program with posix_spawn, watches it by PID and makes sure it is reaped. The
 * constructor prepares the environment, arguments and descriptors, and leaves either a live PID or
 * an error text. Waiting and stopping share the reaped flag, which keeps a PID from being waited
 * for or signalled once it has been collected. run_program builds on this: it drains the output to
 * end of file, then asks for the exit code, and its early returns leave the clean-up to the
 * destructor.
 */
#include "support/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sorvi::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto key = entry.substr(0, entry.find('='));
        // Leaves out inherited entries that are overridden, so a key is not listed twice: with
        // LANG set to C, an inherited LANG=en_US is dropped and only LANG=C is passed.
        if (!options.env.count(key)) env_strings.push_back(entry);
    }
    for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp, args;
    // Pointers are taken only once env_strings is complete, since growing it could move the
    // strings.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out[2] = {-1, -1};
    // Close-on-exec keeps the pipe out of other programs started meanwhile; a stray copy of the
    // write end would hold back end of file.
    if (options.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.capture_stdout)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (options.quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child runs these actions in order. Standard output is set first because the pipe's write
    // end may itself be descriptor 3, which this step replaces.
    if (options.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, options.fd3, 3);
    // Comes last, as the earlier steps still need their source descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, options.fd3 >= 0 ? 4 : 3);
    const int code = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or reading would never reach end of file.
    if (options.capture_stdout) ::close(out[1]);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (code != 0) {
        pid_ = -1;
        error_ = std::string(argv[0]) + ": " + std::strerror(code);
        if (options.capture_stdout) ::close(out[0]);
        return;
    }
    stdout_fd_ = out[0];
}

ChildProcess::~ChildProcess() {
    stop();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// Polls every 5 ms and checks once before looking at the clock, so a zero timeout still notices a
// child that has ended. The exit code is delivered once; later calls return none.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || reaped_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        if (done < 0 && errno != EINTR) {
            // With nothing left to wait for, marking it reaped keeps stop() from signalling a PID
            // that may belong to another process.
            reaped_ = true;
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::stop() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    // The result is ignored because none can also mean death by signal; only the flag tells
    // whether the child is gone.
    if (wait_exit(std::chrono::seconds(1)); reaped_) return;
    ::kill(pid_, SIGKILL);
    while (!reaped_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, 0);
        if (done == pid_ || (done < 0 && errno != EINTR)) reaped_ = true;
    }
}

std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& env,
                                       std::chrono::milliseconds timeout) {
    ChildProcess::Options options;
    options.env = env;
    options.capture_stdout = true;
    options.quiet = true;
    ChildProcess child(argv, options);
    if (!child.started()) return std::nullopt;
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;  // the destructor ends it
        pollfd fd{child.stdout_fd(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check. A closed pipe also
        // wakes poll, and read then returns 0.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A child may close its output just before it exits, so it gets at least 1 ms even when the
    // deadline has passed.
    auto code = child.wait_exit(std::max(left, std::chrono::milliseconds(1)));
    if (!code || *code != 0) return std::nullopt;
    return output;
}

}  // namespace sorvi::testing

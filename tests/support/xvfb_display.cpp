/*
 * Runs Xvfb as a direct child process and reads its display number from a pipe. The constructor
 * spawns it, collects the number and sets name_ last, so a failure on the way leaves ok() false.
 * stop() serves both the destructor and a start that gave no number, and a pid_ of -1 means there
 * is no child to end.
 */
#include "support/xvfb_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace sorvi::testing {
namespace {

// Waits up to `timeout` for the child to end; true when it did (and was reaped).
bool reap_within(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // A negative result, such as no such child, also counts as ended, since there is nothing
        // left to wait for.
        if (r == pid || r < 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

XvfbDisplay::XvfbDisplay(std::vector<std::string> extra_args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The child writes its display number to descriptor 3.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp",
                                     "-noreset"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's own descriptors close on exec; the duplicate at 3 does not, so Xvfb can write to
    // it.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, read would never report the end of the stream after
    // Xvfb exits.
    close(fds[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(fds[0]);
        return;
    }

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Polling in steps of 100 ms lets the loop notice the deadline even when nothing arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) {
        stop();
        return;
    }
    name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() { stop(); }

void XvfbDisplay::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // SIGTERM gets 3 s to work before SIGKILL, so a stubborn child can hold this up for about 6 s.
    if (!reap_within(pid_, std::chrono::seconds(3))) {
        kill(pid_, SIGKILL);
        reap_within(pid_, std::chrono::seconds(3));
    }
    pid_ = -1;
}

}  // namespace sorvi::testing

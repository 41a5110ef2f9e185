/*
 * Runs a program to its end and collects what it prints. run_process makes two pipes, spawns the
 * child with a clean signal state and a filtered environment, reads both pipes until they close,
 * then polls for the exit. A readable cancel_fd interrupts either phase and kills the child.
 * Output gathered before a failure or a cancellation is not returned.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/render_environment.hpp"

extern char** environ;

namespace sorvi::platform {

namespace {

std::string errno_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Closes a descriptor once, whatever path leaves the scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    // Not copyable, because two owners would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        // The -1 makes a second reset harmless and also marks the stream as finished for the read
        // loop.
        fd = -1;
    }
};

// Ties the spawn objects to the scope, so the early returns release them too.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

ProcessFailure failure(ProcessFailure::Kind kind, std::string text) { return ProcessFailure{kind, std::move(text)}; }

}  // namespace

Result<ProcessOutput, ProcessFailure> run_process(const std::string& program, const std::vector<std::string>& argv,
                                                  int cancel_fd) {
    if (program.empty()) return err(failure(ProcessFailure::Kind::Start, errno_text(ENOENT)));
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return err(failure(ProcessFailure::Kind::Start, errno_text(errno)));
    // Owned at once, so a failure of the second pipe2 still closes the first pair.
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return err(failure(ProcessFailure::Kind::Start, errno_text(errno)));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicates made by dup2 lack the close-on-exec flag, so they survive the exec while the
    // pipe's original descriptors do not.
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.fd, STDERR_FILENO);
    // Whatever else this process has open (sockets, the X connection, files) stays here.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals would otherwise carry over through exec into the program.
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The pointers in env refer to these strings, so environment must stay alive and unchanged
    // until the spawn returns.
    std::vector<std::string> environment = environment_for_programs(environ);
    std::vector<char*> env;
    env.reserve(environment.size() + 1);
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);

    pid_t pid = 0;
    if (int code = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), env.data()); code != 0)
        return err(failure(ProcessFailure::Kind::Start, errno_text(code)));
    // The parent must drop its write ends, or the reads below would never see end-of-file.
    out_write.reset();
    err_write.reset();

    ProcessOutput output;
    auto kill_and_reap = [&] {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    // Both pipes are read together, so a program that fills one while we wait on the other
    // cannot stall.
    char buffer[8192];
    while (out_read.fd >= 0 || err_read.fd >= 0) {
        // poll skips negative descriptors, so a finished pipe or an absent cancel_fd needs no
        // special case.
        pollfd fds[3] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            // Saved first, since kill and waitpid may overwrite errno.
            const int code = errno;
            kill_and_reap();
            return err(failure(ProcessFailure::Kind::Wait, errno_text(code)));
        }
        // Checked before the outputs, so a program that prints without pause can still be
        // cancelled.
        if (cancel_fd >= 0 && (fds[2].revents & POLLIN)) {
            kill_and_reap();
            return err(failure(ProcessFailure::Kind::Cancelled, "cancelled"));
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up with no data left has to reach
            // the read that returns 0 and closes the descriptor.
            if (!fds[i].revents) continue;
            Fd& fd = i == 0 ? out_read : err_read;
            const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? output.stdout_bytes : output.stderr_bytes).append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                fd.reset();
        }
    }
    // The outputs are closed; the program may still run. Waiting stays cancellable.
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return err(failure(ProcessFailure::Kind::Wait, errno_text(errno)));
        pollfd cancel{cancel_fd, POLLIN, 0};
        // Doubles as the pause between exit checks: up to 20 ms, also when cancel_fd is -1 and
        // there is nothing to watch.
        if (::poll(&cancel, 1, 20) > 0 && (cancel.revents & POLLIN)) {
            kill_and_reap();
            return err(failure(ProcessFailure::Kind::Cancelled, "cancelled"));
        }
    }
    // After death by a signal this is false and exit_code stays empty, so success() is false.
    if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
    return output;
}

}  // namespace sorvi::platform

#include "platform/opener.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/render_environment.hpp"

extern char** environ;

namespace sorvi::platform {

namespace {

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

void report_and_exit(int fd, int code) {
    ssize_t ignored = ::write(fd, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

Status spawn_detached(const std::string& program, const std::vector<std::string>& argv) {
    if (argv.empty()) return err(os_error_text(EINVAL));
    // Everything the children need is prepared before fork: after it only async-signal-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment = environment_for_programs(environ);
    std::vector<char*> env;
    env.reserve(environment.size() + 1);
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    const long max_fd = std::min<long>(::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 1024, 65536);

    // The grandchild reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return err(os_error_text(errno));

    const pid_t child = ::fork();
    if (child < 0) {
        const int code = errno;
        ::close(report[0]);
        ::close(report[1]);
        return err(os_error_text(code));
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        // The opened program starts with no signal of ours held back or ignored.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGUSR1, SIG_DFL);
        ::signal(SIGUSR2, SIG_DFL);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) report_and_exit(report[1], errno);
        if (grandchild > 0) ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) report_and_exit(report[1], errno);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // Nothing of ours leaks into the opened program.
        for (long fd = 3; fd < max_fd; ++fd)
            if (fd != report[1]) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        ::execvpe(program.c_str(), args.data(), env.data());
        report_and_exit(report[1], errno);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof code)) return err(os_error_text(code));
    return {};
}

Status XdgOpener::open_path(const std::filesystem::path& path) {
    // Named in the error, so a desktop without the opener says what to install.
    if (auto started = spawn_detached(program_, {program_, path.string()}); !started)
        return err(fmt::format("{} could not be started: {}", program_, started.error()));
    return {};
}

Status XdgOpener::open_url(const std::string& url) {
    if (auto started = spawn_detached(program_, {program_, url}); !started)
        return err(fmt::format("{} could not be started: {}", program_, started.error()));
    return {};
}

}  // namespace sorvi::platform

/*
 * Starts an Xvfb process and learns its display number through a pipe. The constructor hands the
 * write end to the child, then reads from the other end until a newline, the end of the stream or
 * the deadline. name_ is set only as the last step, so an early return leaves ok() false.
 */
#include "support/x_server.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace sorvi::testing {

PrivateXServer::PrivateXServer(std::vector<std::string> extra_args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                     "-noreset"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    ChildProcess::Options options;
    options.fd3 = fds[1];
    options.quiet = true;
    process_ = std::make_unique<ChildProcess>(argv, options);
    ::close(fds[1]);
    if (!process_->started()) {
        error_ = process_->error();
        ::close(fds[0]);
        return;
    }
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The number may come in pieces, so reading goes on to the newline. With the write end closed
    // here, an Xvfb that exits early gives a read of 0 and ends the wait.
    while (number.empty() || number.back() != '\n') {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, and the time left is
        // worked out anew.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) {
        error_ = "Xvfb did not report a display";
        process_.reset();
        return;
    }
    name_ = ":" + number;
}

PrivateXServer::~PrivateXServer() { process_.reset(); }

}  // namespace sorvi::testing

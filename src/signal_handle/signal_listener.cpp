/*
 * Turns asynchronous signal delivery into a blocking call. on_signal sets a flag for the signal
 * number and writes to the wake pipe; wait polls that pipe beside a closing pipe and takes the
 * flags by exchanging them to false. Flags, wake descriptor and saved dispositions are globals
 * because a handler receives no context, and g_in_use reserves them for one listener. hold may run
 * before create, which then keeps what was marked in between.
 */
#include "signal_handle/signal_listener.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

namespace sorvi::signal_handle {

namespace {

// Exclusive bound: signal numbers index the arrays directly, so slot 0 stays unused and 63 is the
// highest.
constexpr int kMaxSignal = 64;

// What the handler may touch: lock-free atomics and a file descriptor.
std::atomic<bool> g_pending[kMaxSignal];
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_in_use{false};
std::atomic<bool> g_held[kMaxSignal];
struct sigaction g_previous[kMaxSignal];

extern "C" void on_signal(int signo) {
    // The interrupted code may be between a failed call and its look at errno, which write can
    // change.
    const int saved = errno;
    if (signo > 0 && signo < kMaxSignal) g_pending[signo].store(true);
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up; the flag above is what counts.
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

Status make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return err(fmt::format("pipe: {}", std::strerror(errno)));
    return {};
}

void drain(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

Result<std::unique_ptr<SignalListener>> SignalListener::create(std::vector<int> signals) {
    for (int s : signals)
        if (s <= 0 || s >= kMaxSignal) return err(fmt::format("signal {} cannot be listened to", s));
    bool expected = false;
    if (!g_in_use.compare_exchange_strong(expected, true)) return err("a signal listener already exists");

    std::unique_ptr<SignalListener> listener(new SignalListener());
    int wake[2], closing[2];
    if (auto made = make_pipe(wake); !made) {
        g_in_use = false;
        return err(made.error());
    }
    if (auto made = make_pipe(closing); !made) {
        ::close(wake[0]);
        ::close(wake[1]);
        g_in_use = false;
        return err(made.error());
    }
    listener->read_fd_ = wake[0];
    listener->close_read_fd_ = closing[0];
    listener->close_fd_ = closing[1];
    listener->signals_ = signals;
    bool early = false;
    // Marks survive only for signals that were held; for the others a mark left by an earlier
    // listener is cleared.
    for (int s : signals) {
        if (g_held[s].exchange(false))
            early = early || g_pending[s].load();
        else
            g_pending[s] = false;
    }
    g_wake_fd = wake[1];
    // Signals marked during hold found g_wake_fd at -1 and wrote nothing, so without this byte the
    // first poll would sleep on a set flag.
    if (early) {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
    }

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < signals.size(); ++i) {
        if (::sigaction(signals[i], &action, &g_previous[signals[i]]) != 0) {
            const std::string error = fmt::format("sigaction({}): {}", signals[i], std::strerror(errno));
            // Undoes the handlers installed so far. Clearing signals_ keeps the destructor from
            // restoring entries of g_previous that were not filled.
            for (std::size_t j = 0; j < i; ++j) ::sigaction(signals[j], &g_previous[signals[j]], nullptr);
            listener->signals_.clear();
            return err(error);  // the destructor closes the pipes and frees the slot
        }
    }
    return listener;
}

void SignalListener::hold(const std::vector<int>& signals) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : signals) {
        if (s <= 0 || s >= kMaxSignal) continue;
        g_held[s] = true;
        ::sigaction(s, &action, nullptr);
    }
}

SignalListener::~SignalListener() {
    // Dispositions go back first; the descriptor is then withdrawn before it is closed, so a
    // handler starting later sees -1 and skips the write.
    for (int s : signals_) ::sigaction(s, &g_previous[s], nullptr);
    const int wake_write = g_wake_fd.exchange(-1);
    if (wake_write >= 0) ::close(wake_write);
    for (int fd : {read_fd_, close_fd_, close_read_fd_})
        if (fd >= 0) ::close(fd);
    g_in_use = false;
}

std::optional<std::vector<int>> SignalListener::wait() {
    for (;;) {
        pollfd fds[2] = {{read_fd_, POLLIN, 0}, {close_read_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (fds[1].revents) return std::nullopt;
        // Drain before scanning: the other order could swallow the byte of a signal flagged after
        // the scan and leave it unreported.
        drain(read_fd_);
        std::vector<int> pending;
        for (int s = 1; s < kMaxSignal; ++s)
            if (g_pending[s].exchange(false)) pending.push_back(s);
        // A byte can outlast its flag when the previous round already took the signal; then there
        // is nothing to report and the wait goes on.
        if (!pending.empty()) return pending;
    }
}

void SignalListener::close() {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(close_fd_, &byte, 1);
}

}  // namespace sorvi::signal_handle

#pragma once
// Hands SIGUSR1 and SIGUSR2 to a thread. The handler only marks the signal pending and writes
// one byte to a self-pipe; the thread takes the pending signals in ascending order, so several
// deliveries of one signal before the thread wakes count as one. Installed with sigaction (not
// signalfd: other threads exist before it and would still receive the signals).
//
// One listener at a time per process: the handler's flags are process-wide by nature.
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"

namespace sorvi::signal_handle {

class SignalListener {
public:
    // Installs the handlers for `signals` (each at most 63). Fails when another listener lives.
    // Signals that came while held (see hold) are reported by the first wait.
    static Result<std::unique_ptr<SignalListener>> create(std::vector<int> signals);
    // Before any listener exists: `signals` are only marked pending, for the listener made later,
    // instead of taking their default action (ending the process).
    static void hold(const std::vector<int>& signals);
    // Restores the previous handlers.
    ~SignalListener();
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;

    // Blocks until signals are pending; returns them in ascending order, each once. None once
    // the listener has been closed.
    std::optional<std::vector<int>> wait();
    // Wakes a waiting thread for good; later waits return none at once. Any thread.
    void close();

private:
    SignalListener() = default;
    std::vector<int> signals_;
    int read_fd_ = -1;
    int close_fd_ = -1;  // write end kept apart from the handler's, so close() never races it
    int close_read_fd_ = -1;
};

}  // namespace sorvi::signal_handle

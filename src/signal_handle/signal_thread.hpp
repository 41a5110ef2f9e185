#pragma once
// The thread that serves SIGUSR1 and SIGUSR2 for the life of the program. Kept as managed
// state: releasing it closes the listener and joins the thread, so no signal reaches a program
// that is being taken down.
#include <memory>
#include <thread>

#include "base/result.hpp"
#include "signal_handle/signal_handle.hpp"
#include "signal_handle/signal_listener.hpp"

namespace sorvi::signal_handle {

class SignalThread {
public:
    // Installs the listener for SIGUSR1 and SIGUSR2 and starts the thread.
    static Result<std::shared_ptr<SignalThread>> start(InputTargets targets);
    ~SignalThread();
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

private:
    SignalThread() = default;
    std::unique_ptr<SignalListener> listener_;
    std::thread thread_;
};

}  // namespace sorvi::signal_handle

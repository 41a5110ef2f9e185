#pragma once
// The thread that serves SIGUSR1 and SIGUSR2 for the life of the program. Kept as managed
// state: releasing it closes the listener and joins the thread, so no signal reaches a program
// that is being taken down.
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.hpp"
#include "signal_handle/signal_handle.hpp"
#include "signal_handle/signal_listener.hpp"

namespace sorvi::signal_handle {

// Called first thing in `main`: SIGUSR1 and SIGUSR2 stay pending (instead of ending the process)
// in every thread made from then on, until the signal thread takes them; only that thread
// unblocks them. One that reaches a thread made earlier is marked for the signal thread too.
void hold_remote_signals();

class SignalThread {
public:
    // Installs the listener for SIGUSR1 and SIGUSR2 and starts the thread, which alone takes
    // them (signals held since start-up arrive then).
    static Result<std::shared_ptr<SignalThread>> start(InputTargets targets);
    // Stops taking signals and joins the thread; from then on SIGUSR1 and SIGUSR2 are ignored,
    // so one sent while the program ends never ends it by itself. Any thread; idempotent.
    void stop();
    ~SignalThread();
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

private:
    SignalThread() = default;
    std::mutex stop_mutex_;
    std::unique_ptr<SignalListener> listener_;
    std::thread thread_;
};

}  // namespace sorvi::signal_handle

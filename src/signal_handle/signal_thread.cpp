#include "signal_handle/signal_thread.hpp"

#include <csignal>
#include <system_error>

#include "log/log.hpp"

namespace sorvi::signal_handle {

Result<std::shared_ptr<SignalThread>> SignalThread::start(InputTargets targets) {
    auto listener = SignalListener::create({SIGUSR1, SIGUSR2});
    if (!listener) return err(listener.error());
    log::debug(kLogTarget, "Signal handlers registered (SIGUSR1, SIGUSR2)");
    std::shared_ptr<SignalThread> thread(new SignalThread());
    thread->listener_ = std::move(*listener);
    try {
        thread->thread_ = std::thread([listener = thread->listener_.get(), targets = std::move(targets)] {
            run_signal_loop(*listener, targets);
        });
    } catch (const std::system_error& e) {
        return err(std::string("Failed to start the signal thread: ") + e.what());
    }
    return thread;
}

SignalThread::~SignalThread() {
    if (listener_) listener_->close();
    if (thread_.joinable()) thread_.join();
}

}  // namespace sorvi::signal_handle

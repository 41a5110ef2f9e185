#include "signal_handle/signal_thread.hpp"

#include <csignal>
#include <system_error>

#include <pthread.h>

#include "log/log.hpp"

namespace sorvi::signal_handle {

namespace {

sigset_t remote_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

}  // namespace

void hold_remote_signals() {
    const sigset_t set = remote_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A thread some library started before main does not block them: there they are only
    // marked, for the signal thread to take later.
    SignalListener::hold({SIGUSR1, SIGUSR2});
}

Result<std::shared_ptr<SignalThread>> SignalThread::start(InputTargets targets) {
    auto listener = SignalListener::create({SIGUSR1, SIGUSR2});
    if (!listener) return err(listener.error());
    log::debug(kLogTarget, "Signal handlers registered (SIGUSR1, SIGUSR2)");
    std::shared_ptr<SignalThread> thread(new SignalThread());
    thread->listener_ = std::move(*listener);
    try {
        thread->thread_ = std::thread([listener = thread->listener_.get(), targets = std::move(targets)] {
            const sigset_t set = remote_signals();
            ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            run_signal_loop(*listener, targets);
        });
    } catch (const std::system_error& e) {
        return err(std::string("Failed to start the signal thread: ") + e.what());
    }
    return thread;
}

void SignalThread::stop() {
    std::lock_guard lock(stop_mutex_);
    if (!listener_) return;
    listener_->close();
    if (thread_.joinable()) thread_.join();
    // The listener puts the earlier disposition back (the default one ends the process).
    listener_.reset();
    ::signal(SIGUSR1, SIG_IGN);
    ::signal(SIGUSR2, SIG_IGN);
}

SignalThread::~SignalThread() { stop(); }

}  // namespace sorvi::signal_handle

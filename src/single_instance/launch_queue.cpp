#include "single_instance/launch_queue.hpp"

namespace sorvi::single_instance {

void LaunchQueue::push(SecondLaunch launch) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        pending_.push_back(std::move(launch));
        // Before set-up, or behind launches still being handed on: its turn comes in the drain.
        if (!open_ || draining_) return;
        draining_ = true;
    }
    drain();
}

void LaunchQueue::open(const std::function<void(std::function<void()>)>& run_elsewhere) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || open_) return;
        open_ = true;
        if (pending_.empty()) return;
        draining_ = true;
    }
    run_elsewhere([self = shared_from_this()] { self->drain(); });
}

void LaunchQueue::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    pending_.clear();
    idle_.wait(lock, [this] { return !draining_; });
}

bool LaunchQueue::is_open() const {
    std::lock_guard lock(mutex_);
    return open_ && !closed_;
}

void LaunchQueue::drain() {
    for (;;) {
        SecondLaunch launch;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || pending_.empty()) {
                draining_ = false;
                idle_.notify_all();
                return;
            }
            launch = std::move(pending_.front());
            pending_.pop_front();
        }
        // A handler that throws must not leave the queue draining for ever (close waits on it).
        try {
            if (handler_) handler_(launch);
        } catch (...) {
        }
    }
}

}  // namespace sorvi::single_instance

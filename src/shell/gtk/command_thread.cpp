/*
 * Runs posted jobs one after another on a single owned thread. Posting and stopping share the
 * queue and the stop flag under one mutex; the loop sleeps until either changes.
 */
#include "shell/gtk/command_thread.hpp"

#include <exception>

#include "log/log.hpp"

namespace sorvi::shell::gtk {

namespace {
constexpr std::string_view kCommandThreadTarget = "sorvi_app_lib::shell::gtk";
}

CommandThread::CommandThread() : thread_([this] { loop(); }) {}

CommandThread::~CommandThread() { stop(); }

bool CommandThread::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void CommandThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // A job may call stop itself; joining its own thread would deadlock, so that case only sets
    // the flag.
    if (thread_.joinable() && !on_thread()) thread_.join();
}

void CommandThread::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // An empty queue after the wait means stopping, so queued jobs finish first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // An exception leaving the thread function would terminate the process.
        try {
            job();
        } catch (const std::exception& e) {
            log::error(kCommandThreadTarget, "command failed: {}", e.what());
        } catch (...) {
            log::error(kCommandThreadTarget, "command failed");
        }
    }
}

}  // namespace sorvi::shell::gtk

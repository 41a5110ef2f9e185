/*
 * Runs each task on its own thread and keeps the thread in a list until it can be joined. start()
 * first joins threads whose tasks have ended, then adds the new one; close() takes the whole list
 * and joins it. One mutex guards the list, the closed flag and the done flags, and since a
 * finishing thread needs that mutex, no join happens while it is held.
 */
#include "utils/worker_threads.hpp"

#include <exception>
#include <system_error>
#include <vector>

#include "log/log.hpp"

namespace sorvi::utils {

WorkerThreads::WorkerThreads(std::string log_target, std::string what)
    : target_(std::move(log_target)), what_(std::move(what)) {}

WorkerThreads::~WorkerThreads() { close(); }

bool WorkerThreads::start(std::function<void()> task) {
    // A task may itself call start(): its own flag is still false, so reap() does not make it join
    // itself.
    reap();
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the insertion below, so no thread can enter the list after
    // close() has emptied it.
    if (closed_) {
        log::debug(target_, "Not starting the {}: shutting down", what_);
        return false;
    }
    auto done = std::make_shared<bool>(false);
    auto body = [this, task = std::move(task), done] {
        try {
            task();
        } catch (const std::exception& e) {
            log::error(target_, "The {} failed: {}", what_, e.what());
        } catch (...) {
            log::error(target_, "The {} failed", what_);
        }
        // Reached after a caught exception too, so a failed task is still reaped.
        std::lock_guard finished(mutex_);
        *done = true;
    };
    try {
        workers_.push_back(Worker{std::thread(std::move(body)), done});
    } catch (const std::system_error& e) {
        log::error(target_, "Failed to start the {}: {}", what_, e.what());
        return false;
    }
    return true;
}

void WorkerThreads::reap() {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (*it->done) {
                ended.push_back(std::move(it->thread));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Each has left its task; the join only waits for the thread's last instructions.
    for (auto& thread : ended) thread.join();
}

void WorkerThreads::close() {
    std::list<Worker> all;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Joining from a local list leaves mutex_ free for the tasks that still have to set their
        // flag. A later call finds an empty list.
        all.swap(workers_);
    }
    for (auto& worker : all)
        if (worker.thread.joinable()) worker.thread.join();
}

std::size_t WorkerThreads::running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& worker : workers_)
        if (!*worker.done) ++count;
    return count;
}

}  // namespace sorvi::utils

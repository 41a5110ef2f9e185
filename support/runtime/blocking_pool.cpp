/*
 * Runs queued tasks on threads that are started on demand, up to a fixed limit. post() queues a
 * task and either wakes an idle worker or adds one while the limit allows; workers take tasks in
 * order until the pool is closed and the queue is empty. shutdown() closes the pool and joins the
 * workers, so tasks already queued still run. One mutex guards the queue, thread list, idle count
 * and closed flag, and workers release it while a task runs.
 */
#include "runtime/blocking_pool.hpp"

#include <exception>

#include "log/log.hpp"

namespace sorvi::runtime {

namespace {
constexpr std::string_view kTarget = "sorvi_app_lib::runtime";

// An exception leaving a thread's function would end the process, so it is logged here instead.
void run_task(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log::error(kTarget, "blocking task failed: {}", e.what());
    } catch (...) {
        log::error(kTarget, "blocking task failed");
    }
}
}  // namespace

// Zero becomes one, otherwise post() would queue tasks that no thread ever takes.
BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(std::function<void()> task) {
    {
        std::unique_lock lock(mutex_);
        if (!closed_) {
            tasks_.push_back(std::move(task));
            if (idle_ > 0) {
                cv_.notify_one();
            } else if (threads_.size() < max_threads_) {
                threads_.emplace_back([this] { worker(); });
            }
            return;
        }
    }
    // Reached only once the pool is closed, with the task not moved from and the lock released: it
    // runs on the caller's thread before post() returns.
    run_task(task);
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            if (closed_) return;
            ++idle_;
            cv_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
            --idle_;
            continue;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        run_task(task);
        task = nullptr;  // captures are released before the next wait
        lock.lock();
    }
}

void BlockingPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true, std::memory_order_release);
        closed_ = true;
        // Taking the list leaves nothing to join for a later call, such as the destructor's after
        // an explicit shutdown(). The joins wait until the lock is released, because workers need
        // it to finish.
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
}

}  // namespace sorvi::runtime

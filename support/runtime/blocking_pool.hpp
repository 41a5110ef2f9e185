#pragma once
// Threads for work that blocks for long (downloads, network requests, model loads), kept apart
// from the short-task pool so such work never starves it. Threads are started on demand, up to
// a cap, and live until shut down; tasks beyond the cap wait in order.
//
//     BlockingPool pool;
//     pool.post([&] { while (!pool.stopping() && more()) step(); });
//     pool.shutdown();   // raises stopping(), runs what is queued, joins every thread
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvi::runtime {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 64);
    // Shuts down.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs the task on a pool thread. After shutdown the task runs on the calling thread, so a
    // task that answers a caller always answers. An exception escaping a task is logged.
    void post(std::function<void()> task);
    // Raised by shutdown: long tasks poll it and end early.
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // Raises stopping(), lets the threads finish the running and queued tasks, and joins them.
    // Idempotent; must not be called from a pool thread.
    void shutdown();

private:
    void worker();

    const std::size_t max_threads_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool closed_ = false;
};

}  // namespace sorvi::runtime

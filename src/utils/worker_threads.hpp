#pragma once
// Short pieces of background work that their owner waits for before it goes away: each task runs
// on a thread of its own, and `close()` (or the destructor) refuses new tasks and joins every
// running one. A task must not keep anything alive that its owner's end would free; it gets what
// it needs by value or through the owner, which outlives it.
//
// An exception that leaves a task is logged under the owner's target, never thrown further.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sorvi::utils {

class WorkerThreads {
public:
    // `log_target` and `what` name the owner and the work in log lines.
    WorkerThreads(std::string log_target, std::string what);
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Starts `task` on its own thread. False (and logged) after close() or when no thread can be
    // started; the task then never runs.
    bool start(std::function<void()> task);
    // Refuses new tasks and waits for every running one. Must not be called from a task.
    void close();
    // Tasks started and not yet ended.
    std::size_t running() const;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<bool> done;  // under mutex_
    };
    // Joins the threads of tasks that have ended; requires mutex_ not held.
    void reap();

    const std::string target_;
    const std::string what_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::list<Worker> workers_;
};

}  // namespace sorvi::utils

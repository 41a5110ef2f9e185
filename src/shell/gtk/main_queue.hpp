#pragma once
// Tasks handed to the GTK main thread from any thread. One idle source on the default main
// context drains the queue in order; tasks still queued when the queue shuts down are dropped,
// so nothing runs against a shell that is gone.
#include <deque>
#include <functional>
#include <mutex>

typedef struct _GSource GSource;
typedef void* gpointer;
typedef int gboolean;

namespace sorvi::shell::gtk {

class MainQueue {
public:
    MainQueue() = default;
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Thread-safe. Returns false when the queue has shut down and the task was dropped.
    bool post(std::function<void()> task);
    // Drops queued tasks and refuses new ones.
    void shutdown();

private:
    static gboolean dispatch(gpointer self);

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    GSource* source_ = nullptr;
    bool closed_ = false;
};

}  // namespace sorvi::shell::gtk

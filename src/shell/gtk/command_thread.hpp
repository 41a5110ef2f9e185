#pragma once
// The one thread that runs the pages' calls in arrival order. A synchronous command body runs
// here, one at a time, so a body that blocks (an X11 grab, the credential store, the
// microphone, an fsync) never stalls the GTK main thread; an asynchronous one is spawned from
// here onto the async runtime. Bodies marshal their GTK work to the main thread, which never
// waits on this thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace sorvi::shell::gtk {

class CommandThread {
public:
    CommandThread();
    // Runs what is already queued, then joins.
    ~CommandThread();
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    // Thread-safe. Returns false once the thread is stopping; the job is then dropped.
    bool post(std::function<void()> job);
    // Lets the queued jobs run, refuses new ones and joins the thread. Idempotent.
    void stop();
    bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace sorvi::shell::gtk

/*
 * Carries closures from other threads to the GLib main loop. post appends under the mutex and
 * attaches an idle source if none is waiting; dispatch then takes the whole backlog as one batch
 * and runs it unlocked. source_ is non-null just while a wake-up is outstanding, so a burst of
 * posts costs one source.
 */
#include "shell/gtk/main_queue.hpp"

#include <exception>

#include <glib.h>

#include "log/log.hpp"

namespace sorvi::shell::gtk {

namespace {
constexpr std::string_view kMainQueueTarget = "sorvi_app_lib::shell::gtk";
}

MainQueue::~MainQueue() { shutdown(); }

bool MainQueue::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    if (!source_) {
        source_ = g_idle_source_new();
        // Idle sources default to a lower priority, at which tasks would wait behind GTK's
        // redraws.
        g_source_set_priority(source_, G_PRIORITY_DEFAULT);
        g_source_set_callback(source_, &MainQueue::dispatch, this, nullptr);
        g_source_attach(source_, nullptr);
    }
    return true;
}

void MainQueue::shutdown() {
    // Declared before the lock, so the dropped closures are destroyed after the unlock and their
    // destructors may call post.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
    }
    dropped.swap(tasks_);
}

gboolean MainQueue::dispatch(gpointer self) {
    auto* queue = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue->mutex_);
        batch.swap(queue->tasks_);
        if (queue->source_) {
            // Clearing the pointer lets a task in this batch post again and get a fresh source.
            g_source_unref(queue->source_);
            queue->source_ = nullptr;
        }
    }
    // A task may shut the queue down (and so destroy it with the shell): nothing below touches it.
    for (auto& task : batch) {
        try {
            task();
        } catch (const std::exception& e) {
            log::error(kMainQueueTarget, "main-thread task failed: {}", e.what());
        }
    }
    return G_SOURCE_REMOVE;
}

}  // namespace sorvi::shell::gtk

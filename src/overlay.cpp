#include "overlay.hpp"

#include <system_error>

#include "log/log.hpp"
#include "overlay/placement.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"
#include "events/events.hpp"

namespace sorvi::overlay {

namespace {

std::shared_ptr<OverlayHider> hider_of(shell::AppHandle& app) {
    if (auto hider = app.try_state<OverlayHider>()) return hider;
    // First use: a racing thread may register its own first; the managed one wins for both.
    app.manage(std::make_shared<OverlayHider>());
    return app.try_state<OverlayHider>();
}

}  // namespace

void emit_mic_levels(shell::AppHandle& app, const std::vector<float>& levels) {
    // Two broadcasts, the second one only while the overlay exists: every page gets each set of
    // levels, the overlay page twice. A missing overlay is normal (no monitor at start-up).
    events::emit_mic_level(app, levels);
    if (app.get_window(kOverlayWindowLabel)) events::emit_mic_level(app, levels);
}

void show_overlay(shell::AppHandle& app, const std::string& state) {
    if (settings::get_settings(app).overlay_position == settings::OverlayPosition::None) return;
    // Each stage may move the overlay to the monitor the pointer is on now.
    update_overlay_position(app);
    auto window = app.get_window(kOverlayWindowLabel);
    if (!window) return;
    hider_of(app)->show_now(window);
    events::emit_show_overlay(app, state);
}

void hide_overlay(shell::AppHandle& app) {
    auto window = app.get_window(kOverlayWindowLabel);
    if (!window) return;
    events::emit_hide_overlay(app);
    hider_of(app)->hide_later(std::move(window), kHideDelay);
}

OverlayHider::~OverlayHider() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void OverlayHider::hide_later(std::shared_ptr<shell::Window> window, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            // Without the thread the window goes at once; the page's fade is cut short.
            log::warn(kLogTarget, "Failed to start the overlay hide thread: {}", e.what());
            (void)window->hide();
            return;
        }
    }
    window_ = std::move(window);
    due_ = std::chrono::steady_clock::now() + delay;
    wake_.notify_all();
}

void OverlayHider::show_now(const std::shared_ptr<shell::Window>& window) {
    // Under the lock, so a hide falling due at this moment lands before the show, never after.
    std::lock_guard lock(mutex_);
    due_.reset();
    (void)window->show();
}

bool OverlayHider::hide_pending() const {
    std::lock_guard lock(mutex_);
    return due_.has_value();
}

void OverlayHider::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!due_) {
            wake_.wait(lock, [&] { return stopping_ || due_.has_value(); });
            continue;
        }
        const auto due = *due_;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        due_.reset();
        // Window operations never wait for the main thread, so holding the lock here is safe.
        if (window_) (void)window_->hide();
        window_.reset();
    }
}

}  // namespace sorvi::overlay

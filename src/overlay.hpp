#pragma once
// The recording overlay as the core sees it: the small window "recording_overlay" that shows the
// stage of a dictation and the microphone level while a recording runs. Without that window
// (no monitor at start-up, or not built yet) showing and hiding do nothing.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvi::shell {
class AppHandle;
class Window;
}  // namespace sorvi::shell

namespace sorvi::overlay {

inline constexpr const char* kLogTarget = "sorvi_app_lib::overlay";
inline constexpr const char* kOverlayWindowLabel = "recording_overlay";
inline constexpr const char* kMicLevelEvent = "mic-level";
inline constexpr const char* kShowOverlayEvent = "show-overlay";
inline constexpr const char* kHideOverlayEvent = "hide-overlay";
// The page fades out over this time on "hide-overlay"; the window hides once the fade is over.
inline constexpr std::chrono::milliseconds kHideDelay{300};

// Broadcasts one set of level bands (16 values from 0 to 1, lowest band first) as "mic-level",
// and once more while the overlay window exists. Failures are not reported.
// Called on the recorder's worker thread for every new set of levels.
void emit_mic_levels(shell::AppHandle& app, const std::vector<float>& levels);

// Moves the overlay to the monitor under the pointer, shows it in `state` ("recording",
// "transcribing" or "processing") and sends "show-overlay" with it, unless `overlay_position`
// is none. A hide still pending is cancelled,
// so a dictation that starts right after the last one ended keeps its overlay.
void show_overlay(shell::AppHandle& app, const std::string& state);
// Sends "hide-overlay" at once and hides the window kHideDelay later. Returns at once.
void hide_overlay(shell::AppHandle& app);

// The delayed hides of the overlay window, run by one thread of its own that ends (and is joined)
// when this record is released with the app's managed state. show_overlay and hide_overlay
// register it on first use.
class OverlayHider {
public:
    OverlayHider() = default;
    ~OverlayHider();
    OverlayHider(const OverlayHider&) = delete;
    OverlayHider& operator=(const OverlayHider&) = delete;

    // Hides `window` once `delay` has passed, unless a show comes first. A later request
    // replaces an earlier one.
    void hide_later(std::shared_ptr<shell::Window> window, std::chrono::milliseconds delay);
    // Cancels a pending hide and shows `window`.
    void show_now(const std::shared_ptr<shell::Window>& window);
    bool hide_pending() const;

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<shell::Window> window_;
    std::optional<std::chrono::steady_clock::time_point> due_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace sorvi::overlay

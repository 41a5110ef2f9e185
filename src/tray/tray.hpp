#pragma once
// The tray icon as the dictation sees it: which stage it shows. The icon keeps its state in the
// app's managed state; the desktop icon and its menu follow every change through an observer.
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace sorvi::shell { class AppHandle; }

namespace sorvi::tray {

inline constexpr const char* kLogTarget = "sorvi_app_lib::tray";

enum class TrayIconState { Idle, Recording, Transcribing };

// "Idle", "Recording", "Transcribing".
std::string_view tray_icon_state_name(TrayIconState state);

// The tray icon's shared record. Start-up registers one; every change reaches the observers on
// the thread that made it, in the order of the changes.
class TrayIcon {
public:
    using Observer = std::function<void(TrayIconState)>;

    TrayIconState state() const;
    void set_state(TrayIconState state);
    void add_observer(Observer observer);

private:
    mutable std::mutex mutex_;
    TrayIconState state_ = TrayIconState::Idle;
    std::vector<Observer> observers_;
};

// Shows `state` on the tray icon. Without a registered icon (no tray) nothing happens.
void change_tray_icon(shell::AppHandle& app, TrayIconState state);

}  // namespace sorvi::tray

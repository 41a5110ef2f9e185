#include "tray/tray.hpp"

#include "log/log.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::tray {

std::string_view tray_icon_state_name(TrayIconState state) {
    switch (state) {
        case TrayIconState::Idle: return "Idle";
        case TrayIconState::Recording: return "Recording";
        case TrayIconState::Transcribing: return "Transcribing";
    }
    return "Idle";
}

TrayIconState TrayIcon::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void TrayIcon::set_state(TrayIconState state) {
    // Held while the observers run, so two threads changing the icon at once cannot leave it
    // showing the older of the two.
    std::lock_guard lock(mutex_);
    state_ = state;
    for (const auto& observer : observers_) observer(state);
}

void TrayIcon::add_observer(Observer observer) {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
}

void change_tray_icon(shell::AppHandle& app, TrayIconState state) {
    auto icon = app.try_state<TrayIcon>();
    if (!icon) {
        log::trace(kLogTarget, "No tray icon; {} not shown", tray_icon_state_name(state));
        return;
    }
    icon->set_state(state);
}

}  // namespace sorvi::tray

#pragma once
// Where every road of a dictation ends: the overlay goes and the tray shows the idle icon.
namespace sorvi::shell {
class AppHandle;
}

namespace sorvi::actions {

void reset_to_idle(shell::AppHandle& app);

}  // namespace sorvi::actions

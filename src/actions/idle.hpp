#pragma once
// Where every road of a dictation ends: the overlay goes and the tray shows the idle icon.
#include "actions/dictation.hpp"

namespace sorvi::shell {
class AppHandle;
}

namespace sorvi::actions {

// Unconditional: the cancel routine's reset, whatever runs.
void reset_to_idle(shell::AppHandle& app);
// The end of one dictation: resets only while it is still the current one and was not
// cancelled, so a dictation that has begun since keeps its tray icon and overlay.
void reset_to_idle(shell::AppHandle& app, const DictationHandle& dictation);

}  // namespace sorvi::actions

#pragma once
// Setting the shortcuts up once per process, and switching the keyboard implementation at run
// time with every binding moved across.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::shortcut {

// Marker in the managed state: the shortcuts were set up.
struct ShortcutsInitialized {};

void initialize_shortcuts(shell::AppHandle& app);

// The ids reset to their defaults, or the revert text when the event-tap implementation could
// not start.
Result<std::vector<std::string>> change_keyboard_implementation(shell::AppHandle& app,
                                                                const std::string& implementation);

}  // namespace sorvi::shortcut

#pragma once
// The overlay panel: a borderless, transparent popup that floats above other windows and never
// takes the keyboard focus, built once at start-up and left hidden until a dictation shows it.
#include "overlay.hpp"
#include "overlay/placement.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::overlay {

shell::WindowConfig overlay_window_config(LogicalPoint position);

// Builds the panel at its computed place, hidden. Without a monitor no panel is built and
// nothing is logged; a panel that cannot be built is logged and start-up goes on.
void create_recording_overlay(shell::AppHandle& app);

}  // namespace sorvi::overlay

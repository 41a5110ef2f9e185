#pragma once
// The recording overlay as the core sees it: the small window "recording_overlay" that shows the
// microphone level while a recording runs.
#include <vector>

namespace sorvi::shell { class AppHandle; }

namespace sorvi::overlay {

inline constexpr const char* kOverlayWindowLabel = "recording_overlay";
inline constexpr const char* kMicLevelEvent = "mic-level";

// Sends one set of level bands (16 values from 0 to 1, lowest band first) to the overlay's page
// as "mic-level". Without an overlay window, or when the event cannot be sent, nothing happens.
// Called on the recorder's worker thread for every new set of levels.
void emit_mic_levels(shell::AppHandle& app, const std::vector<float>& levels);

}  // namespace sorvi::overlay

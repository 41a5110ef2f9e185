#pragma once
// The feedback sounds that mark the start and the end of a recording. Two themes ship with the
// program ("marimba", "pop": <resource dir>/sounds/<theme>_start.wav and _stop.wav); the "custom"
// theme plays "custom_start.wav" / "custom_stop.wav" that the user placed in the application data
// directory. Each sound plays on the output device named by `selected_output_device` (the default
// output when unset, "Default" or not present) at `audio_feedback_volume`, on an output stream of
// its own, so sounds may overlap. Settings, paths, device and file are looked up afresh each time.
//
// Needs the platform::AudioHost in the app's managed state.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/audio_host.hpp"
#include "settings/types.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::audio_feedback {

inline constexpr const char* kLogTarget = "sorvi_app_lib::audio_feedback";

enum class SoundType { Start, Stop };

// "start" / "stop", as the front end names them.
std::string_view sound_type_name(SoundType type);
// The exact texts "start" and "stop"; anything else (including "Start") is none.
std::optional<SoundType> parse_sound_type(std::string_view text);

// The file of a theme's sound; none when the directory it lives in cannot be resolved. Whether the
// file exists is not checked.
std::optional<std::filesystem::path> resolve_sound_path(const shell::AppHandle& app, settings::SoundTheme theme,
                                                        SoundType type);

// The device to play on for the setting `selected_output_device`: none (the default output) when
// unset or "Default"; the first playback device whose name equals the setting exactly; the default
// output, with a warning, when no device has that name. An error when the list cannot be read.
Result<std::optional<platform::AudioDeviceId>> choose_output_device(platform::AudioHost& host,
                                                                    const std::optional<std::string>& name);

// A sound with everything its playback needs, taken from the app when it was asked for, so that
// it plays without the app (on a thread that may outlive the request).
struct PreparedSound {
    std::filesystem::path path;
    std::shared_ptr<platform::AudioHost> host;
    std::optional<std::string> output_device;
    float volume = 1.0f;
};

// Reads the output settings and the host for playing `path` later.
PreparedSound prepare_sound(const shell::AppHandle& app, const std::filesystem::path& path);
// The theme's sound when `audio_feedback` is on; none otherwise, or when the path does not resolve.
std::optional<PreparedSound> prepare_feedback_sound(const shell::AppHandle& app, SoundType type);
// Plays a prepared sound to its end on the device chosen now.
Status play_prepared(const PreparedSound& sound);
// The same; a failure is logged ("Failed to play sound '{}': {}").
void play_prepared_sync(const PreparedSound& sound);

// Plays the file to its end on the chosen device at the chosen volume.
Status play_sound_blocking(const shell::AppHandle& app, const std::filesystem::path& path);
// Plays on the calling thread; a failure is logged ("Failed to play sound '{}': {}").
void play_sound_sync(const shell::AppHandle& app, const std::filesystem::path& path);
// Returns at once; the sound plays on the shell's async runtime, which logs a failure. The
// settings are read before it returns, so the work needs nothing of `app`; the shell waits for
// it before it goes away.
void play_sound_async(const shell::AppHandle& app, const std::filesystem::path& path);

// The theme's sound when `audio_feedback` is on; nothing otherwise, or when the path does not
// resolve. Blocks until the sound has ended.
void play_feedback_sound(const shell::AppHandle& app, SoundType type);
// The same without waiting (as play_sound_async).
void play_feedback_sound_async(const shell::AppHandle& app, SoundType type);

// Whether "custom_<name>.wav" exists in the application data directory; false on any error.
bool custom_sound_exists(const shell::AppHandle& app, std::string_view name);

}  // namespace sorvi::audio_feedback

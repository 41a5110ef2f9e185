/*
 * Plays the recording cues in two stages. The prepare functions take the path, the audio host, the
 * device name and the volume from the app; play_prepared then chooses the device, decodes the file
 * and plays it without touching the app. The remaining play functions combine these stages and
 * differ in the thread they use and in whether a failure is returned or logged.
 */
#include "audio_feedback/audio_feedback.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "audio_feedback/sound_file.hpp"
#include "log/log.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"
#include "utils/portable.hpp"

namespace sorvi::audio_feedback {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = kLogTarget;

void log_failure(const fs::path& path, const std::string& error) {
    log::error(kTarget, "Failed to play sound '{}': {}", path.string(), error);
}

}  // namespace

PreparedSound prepare_sound(const shell::AppHandle& app, const fs::path& path) {
    // This is a copy of the settings, so the device name can be moved out of it below.
    auto settings = settings::get_settings(app);
    return {path, app.state<platform::AudioHost>(), std::move(settings.selected_output_device),
            settings.audio_feedback_volume};
}

std::optional<PreparedSound> prepare_feedback_sound(const shell::AppHandle& app, SoundType type) {
    // This read decides only the on/off switch and the theme. prepare_sound reads the settings
    // again for the device and the volume.
    const auto settings = settings::get_settings(app);
    if (!settings.audio_feedback) return std::nullopt;
    auto path = resolve_sound_path(app, settings.sound_theme, type);
    if (!path) return std::nullopt;
    return prepare_sound(app, *path);
}

// The output is settled before the file is decoded, so a missing device is reported without
// reading the sound.
Status play_prepared(const PreparedSound& sound) {
    auto device = choose_output_device(*sound.host, sound.output_device);
    if (!device) return err(device.error());
    // An empty choice means the default output. The lookup here only turns a missing default into
    // a clear error: its device is not used, and play still receives the empty choice.
    if (!device.value()) {
        auto fallback = sound.host->default_output_device();
        if (!fallback) return err(fallback.error());
        if (!fallback.value()) return err("No default output device found");
    }
    auto decoded = decode_sound_file(sound.path);
    if (!decoded) return err(decoded.error());
    return sound.host->play(device.value(), decoded.value(), sound.volume);
}

// Ends the error path for callers that have nowhere to return a Status.
void play_prepared_sync(const PreparedSound& sound) {
    if (auto played = play_prepared(sound); !played) log_failure(sound.path, played.error());
}

std::string_view sound_type_name(SoundType type) { return type == SoundType::Start ? "start" : "stop"; }

std::optional<SoundType> parse_sound_type(std::string_view text) {
    if (text == "start") return SoundType::Start;
    if (text == "stop") return SoundType::Stop;
    return std::nullopt;
}

std::optional<fs::path> resolve_sound_path(const shell::AppHandle& app, settings::SoundTheme theme, SoundType type) {
    if (theme == settings::SoundTheme::Custom) {
        auto dir = utils::resolve_app_data_dir(app);
        if (!dir) return std::nullopt;
        return dir.value() / fmt::format("custom_{}.wav", sound_type_name(type));
    }
    // An empty directory has to stop here, because joining onto it would give the relative path
    // "sounds/...", looked up in the working directory.
    const fs::path resources = app.resource_dir();
    if (resources.empty()) return std::nullopt;
    return resources / "sounds" / fmt::format("{}_{}.wav", settings::enum_text(theme), sound_type_name(type));
}

// The outer Result carries a failure to list or name devices, while an empty optional inside a
// success stands for the default output.
Result<std::optional<platform::AudioDeviceId>> choose_output_device(platform::AudioHost& host,
                                                                    const std::optional<std::string>& name) {
    using Chosen = std::optional<platform::AudioDeviceId>;
    if (!name || *name == "Default") {
        log::debug(kTarget, "Using default device");
        return Chosen();
    }
    auto outputs = host.output_devices();
    if (!outputs) return err(outputs.error());
    for (const auto& output : outputs.value()) {
        // The search stops at the first match, so a nameless device matters only when it is listed
        // ahead of the wanted one: it then ends the search with an error instead of being skipped.
        if (!output.name) return err(fmt::format("Cannot read the name of output device {}", output.device.id));
        if (*output.name == *name) return Chosen(output.device);
    }
    log::warn(kTarget, "Device '{}' not found, using default device", *name);
    return Chosen();
}

Status play_sound_blocking(const shell::AppHandle& app, const fs::path& path) {
    return play_prepared(prepare_sound(app, path));
}

void play_sound_sync(const shell::AppHandle& app, const fs::path& path) {
    play_prepared_sync(prepare_sound(app, path));
}

namespace {

// On the shell's runtime, which the shell joins before it goes away; the work holds the host
// and the settings it was given, nothing of the app. Posting work changes nothing a caller
// holding the app as const can see, hence the cast.
void play_prepared_async(const shell::AppHandle& app, PreparedSound sound) {
    // The closure owns the prepared sound, since the caller's copy may be gone by the time the
    // work runs.
    const_cast<shell::AppHandle&>(app).spawn([sound = std::move(sound)] {
        try {
            play_prepared_sync(sound);
        } catch (const std::exception& e) {
            // Errors returned as a Status were already logged by play_prepared_sync. This handles
            // exceptions, such as a failed allocation while decoding, and keeps them from leaving
            // the posted work.
            log_failure(sound.path, e.what());
        }
    });
}

}  // namespace

void play_sound_async(const shell::AppHandle& app, const fs::path& path) { play_prepared_async(app, prepare_sound(app, path)); }

void play_feedback_sound(const shell::AppHandle& app, SoundType type) {
    if (auto sound = prepare_feedback_sound(app, type)) play_prepared_sync(*sound);
}

void play_feedback_sound_async(const shell::AppHandle& app, SoundType type) {
    // The switch and the path are checked on the calling thread, so nothing is posted when
    // feedback is off.
    if (auto sound = prepare_feedback_sound(app, type)) play_prepared_async(app, std::move(*sound));
}

// The name goes into the file name as given: "start" looks for custom_start.wav, the same file
// resolve_sound_path returns for the custom theme.
bool custom_sound_exists(const shell::AppHandle& app, std::string_view name) {
    auto dir = utils::resolve_app_data_dir(app);
    if (!dir) return false;
    std::error_code ec;
    // The error_code overload reports a file system error through ec instead of throwing, and such
    // an error counts as not found.
    const bool found = fs::exists(dir.value() / fmt::format("custom_{}.wav", name), ec);
    return found && !ec;
}

}  // namespace sorvi::audio_feedback

#include "audio_feedback/audio_feedback.hpp"

#include <system_error>
#include <thread>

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

// What one playback needs, taken from the settings at the moment the sound is asked for.
struct PlaybackSettings {
    std::shared_ptr<platform::AudioHost> host;
    std::optional<std::string> output_device;
    float volume = 1.0f;
};

PlaybackSettings playback_settings(const shell::AppHandle& app) {
    auto settings = settings::get_settings(app);
    return {app.state<platform::AudioHost>(), std::move(settings.selected_output_device),
            settings.audio_feedback_volume};
}

Status play_with(const PlaybackSettings& playback, const fs::path& path) {
    auto device = choose_output_device(*playback.host, playback.output_device);
    if (!device) return err(device.error());
    if (!device.value()) {
        auto fallback = playback.host->default_output_device();
        if (!fallback) return err(fallback.error());
        if (!fallback.value()) return err("No default output device found");
    }
    auto sound = decode_sound_file(path);
    if (!sound) return err(sound.error());
    return playback.host->play(device.value(), sound.value(), playback.volume);
}

void log_failure(const fs::path& path, const std::string& error) {
    log::error(kTarget, "Failed to play sound '{}': {}", path.string(), error);
}

}  // namespace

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
    const fs::path resources = app.resource_dir();
    if (resources.empty()) return std::nullopt;
    return resources / "sounds" / fmt::format("{}_{}.wav", settings::enum_text(theme), sound_type_name(type));
}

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
        if (!output.name) return err(fmt::format("Cannot read the name of output device {}", output.device.id));
        if (*output.name == *name) return Chosen(output.device);
    }
    log::warn(kTarget, "Device '{}' not found, using default device", *name);
    return Chosen();
}

Status play_sound_blocking(const shell::AppHandle& app, const fs::path& path) {
    return play_with(playback_settings(app), path);
}

void play_sound_sync(const shell::AppHandle& app, const fs::path& path) {
    if (auto played = play_sound_blocking(app, path); !played) log_failure(path, played.error());
}

void play_sound_async(const shell::AppHandle& app, const fs::path& path) {
    auto playback = playback_settings(app);
    try {
        std::thread([playback = std::move(playback), path] {
            if (auto played = play_with(playback, path); !played) log_failure(path, played.error());
        }).detach();
    } catch (const std::system_error& e) {
        log_failure(path, e.what());
    }
}

void play_feedback_sound(const shell::AppHandle& app, SoundType type) {
    const auto settings = settings::get_settings(app);
    if (!settings.audio_feedback) return;
    if (auto path = resolve_sound_path(app, settings.sound_theme, type)) play_sound_sync(app, *path);
}

void play_feedback_sound_async(const shell::AppHandle& app, SoundType type) {
    const auto settings = settings::get_settings(app);
    if (!settings.audio_feedback) return;
    if (auto path = resolve_sound_path(app, settings.sound_theme, type)) play_sound_async(app, *path);
}

bool custom_sound_exists(const shell::AppHandle& app, std::string_view name) {
    auto dir = utils::resolve_app_data_dir(app);
    if (!dir) return false;
    std::error_code ec;
    const bool found = fs::exists(dir.value() / fmt::format("custom_{}.wav", name), ec);
    return found && !ec;
}

}  // namespace sorvi::audio_feedback

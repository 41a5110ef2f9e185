/*
 * Serves the sound-device, recording and model-unload commands, mostly by reading or writing one
 * settings field. Where a running manager must follow a change, the setting is saved first and the
 * manager told afterwards, so a failed save stops the command, while a failed switch is reported
 * with the new setting already stored. Device names pass through one pair of helpers that
 * translate between "default" and an absent value. The writers at the end turn the reply structs
 * into JSON.
 */
#include "commands/audio.hpp"

#include <fmt/format.h>

#include "audio_feedback/audio_feedback.hpp"
#include "audio_toolkit/audio/devices.hpp"
#include "log/log.hpp"
#include "platform/audio_host.hpp"
#include "settings/serialization.hpp"
#include "settings/settings_store.hpp"

namespace sorvi::commands {

namespace {

constexpr std::string_view kAudioCommandsTarget = "sorvi_app_lib::commands::audio";
constexpr std::string_view kSettingsTarget = "sorvi_app_lib::commands";

// The lambdas passed in capture the command's parameters by reference, so they are valid only
// until the command returns.
Status update(shell::AppHandle& app, const std::function<void(settings::AppSettings&)>& change) {
    return settings::update_setting_field(app, change);
}

// "default" is reserved: it is stored as no name, so a real device of exactly that name could not
// be told apart from the system default. Other text, even an empty one, is stored as given.
std::optional<std::string> device_setting(const std::string& name) {
    if (name == "default") return std::nullopt;
    return name;
}

std::string device_answer(const std::optional<std::string>& stored) { return stored.value_or("default"); }

// Heads both device lists, so they hold one entry even when the system reports no devices. It
// alone carries is_default = true; real devices are listed with false, including the one the
// system currently uses.
AudioDevice default_entry() { return {"default", "Default", true}; }

}  // namespace

Result<void> update_microphone_mode(shell::AppHandle& app, bool always_on, AudioManagerHandle audio_manager) {
    // The setting is saved first, whatever the stream then does; one that cannot be saved is
    // not applied either.
    if (auto saved = update(app, [&](settings::AppSettings& s) { s.always_on_microphone = always_on; }); !saved) return saved;
    // The boolean in the settings and the manager's enum are two forms of the same choice; this is
    // where they are matched.
    const auto mode = always_on ? managers::MicrophoneMode::AlwaysOn : managers::MicrophoneMode::OnDemand;
    if (auto changed = audio_manager->update_mode(mode); !changed)
        return err(fmt::format("Failed to update microphone mode: {}", changed.error()));
    return {};
}

Result<bool> get_microphone_mode(shell::AppHandle& app) { return settings::get_settings(app).always_on_microphone; }

Result<std::vector<AudioDevice>> get_available_microphones(shell::AppHandle& app) {
    auto devices = audio_toolkit::list_input_devices(*app.state<platform::AudioHost>());
    if (!devices) return err(fmt::format("Failed to list audio devices: {}", devices.error()));
    std::vector<AudioDevice> out{default_entry()};
    for (const auto& device : *devices) out.push_back({device.index, device.name, false});
    return out;
}

Result<void> set_selected_microphone(shell::AppHandle& app, std::string device_name, AudioManagerHandle audio_manager) {
    if (auto saved = update(app, [&](settings::AppSettings& s) { s.selected_microphone = device_setting(device_name); }); !saved) return saved;
    // The manager is told to switch without being given the name, so the choice has to be saved
    // before this call.
    if (auto switched = audio_manager->update_selected_device(); !switched)
        return err(fmt::format("Failed to update selected device: {}", switched.error()));
    return {};
}

Result<std::string> get_selected_microphone(shell::AppHandle& app) {
    return device_answer(settings::get_settings(app).selected_microphone);
}

Result<std::vector<AudioDevice>> get_available_output_devices(shell::AppHandle& app) {
    auto devices = app.state<platform::AudioHost>()->output_devices();
    if (!devices) return err(fmt::format("Failed to list output devices: {}", devices.error()));
    std::vector<AudioDevice> out{default_entry()};
    std::size_t index = 0;
    // Positions are counted here from "0", leaving out the default entry: two devices give
    // "default", "0", "1". A device without a name is still listed, as "Unknown", and keeps its
    // own position.
    for (const auto& device : *devices) out.push_back({std::to_string(index++), device.name.value_or("Unknown"), false});
    return out;
}

Result<void> set_selected_output_device(shell::AppHandle& app, std::string device_name) {
    if (auto saved = update(app, [&](settings::AppSettings& s) { s.selected_output_device = device_setting(device_name); }); !saved) return saved;
    return {};
}

Result<std::string> get_selected_output_device(shell::AppHandle& app) {
    return device_answer(settings::get_settings(app).selected_output_device);
}

void play_test_sound(shell::AppHandle& app, std::string sound_type) {
    // An unknown type is turned away before the settings are read or a path is looked up.
    const auto type = audio_feedback::parse_sound_type(sound_type);
    if (!type) {
        log::warn(kAudioCommandsTarget, "Unknown sound type: {}", sound_type);
        return;
    }
    // Played even with feedback sounds switched off: the user asked to hear it.
    const auto theme = settings::get_settings(app).sound_theme;
    // When no file can be resolved for the theme and type, nothing is played and nothing is
    // reported.
    if (auto path = audio_feedback::resolve_sound_path(app, theme, *type)) audio_feedback::play_sound_sync(app, *path);
}

CustomSounds check_custom_sounds(shell::AppHandle& app) {
    // Start and stop are looked up separately, so one custom sound can be present without the
    // other.
    return {audio_feedback::custom_sound_exists(app, "start"), audio_feedback::custom_sound_exists(app, "stop")};
}

Result<void> set_clamshell_microphone(shell::AppHandle& app, std::string device_name) {
    if (auto saved = update(app, [&](settings::AppSettings& s) { s.clamshell_microphone = device_setting(device_name); }); !saved) return saved;
    return {};
}

Result<std::string> get_clamshell_microphone(shell::AppHandle& app) {
    return device_answer(settings::get_settings(app).clamshell_microphone);
}

bool is_recording(AudioManagerHandle audio_manager) { return audio_manager->is_recording(); }

void set_model_unload_timeout(shell::AppHandle& app, settings::ModelUnloadTimeout timeout) {
    // This command answers nothing; the log keeps a failed save.
    if (auto saved = update(app, [&](settings::AppSettings& s) { s.model_unload_timeout = timeout; }); !saved)
        log::error(kSettingsTarget, "{}", saved.error());
}

Result<ModelLoadStatus> get_model_load_status(TranscriptionHandle transcription_manager) {
    bool loaded = false;
    {
        // The inner block releases the engine lock before get_current_model is called, so that
        // call does not run with the lock held. The two answers are therefore read one after the
        // other, not as a single snapshot.
        auto engine = transcription_manager->lock_engine();
        loaded = engine->has_value();
    }
    return ModelLoadStatus{loaded, transcription_manager->get_current_model()};
}

Result<void> unload_model_manually(TranscriptionHandle transcription_manager) {
    transcription_manager->unload_model();
    return {};
}

Json ReplyWriter<AudioDevice>::write(const AudioDevice& device) {
    nlohmann::ordered_json out;
    out["index"] = device.index;
    out["name"] = device.name;
    out["is_default"] = device.is_default;
    return Json(out);
}

Json ReplyWriter<CustomSounds>::write(const CustomSounds& sounds) {
    nlohmann::ordered_json out;
    out["start"] = sounds.start;
    out["stop"] = sounds.stop;
    return Json(out);
}

Json ReplyWriter<ModelLoadStatus>::write(const ModelLoadStatus& status) {
    nlohmann::ordered_json out;
    out["is_loaded"] = status.is_loaded;
    // The key is written even without a model, as null, so the reader finds both keys in every
    // reply.
    out["current_model"] = status.current_model ? nlohmann::ordered_json(*status.current_model) : nullptr;
    return Json(out);
}

Result<settings::ModelUnloadTimeout> ArgReader<settings::ModelUnloadTimeout>::read(const Json& value) {
    return settings::deserialize_model_unload_timeout(value);
}

}  // namespace sorvi::commands

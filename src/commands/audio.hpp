#pragma once
// The device, microphone, feedback-sound and model-unload commands. Device settings store an
// absent name for the system default; the commands speak "default" for it both ways.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "commands/command.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/types.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::commands {

struct AudioDevice {
    std::string index;  // "default" for the system default, else the position from "0"
    std::string name;
    bool is_default = false;
    bool operator==(const AudioDevice&) const = default;
};
struct CustomSounds {
    bool start = false;
    bool stop = false;
    bool operator==(const CustomSounds&) const = default;
};
struct ModelLoadStatus {
    bool is_loaded = false;
    std::optional<std::string> current_model;
    bool operator==(const ModelLoadStatus&) const = default;
};

}  // namespace sorvi::commands

template <> struct sorvi::commands::TypeName<sorvi::commands::AudioDevice> {
    static std::string text() { return "AudioDevice"; }
};
template <> struct sorvi::commands::TypeName<sorvi::commands::CustomSounds> {
    static std::string text() { return "CustomSounds"; }
};
template <> struct sorvi::commands::TypeName<sorvi::commands::ModelLoadStatus> {
    static std::string text() { return "ModelLoadStatus"; }
};
template <> struct sorvi::commands::TypeName<sorvi::settings::ModelUnloadTimeout> {
    static std::string text() { return "ModelUnloadTimeout"; }
};
template <> struct sorvi::commands::ReplyWriter<sorvi::commands::AudioDevice> {
    static Json write(const sorvi::commands::AudioDevice& device);
};
template <> struct sorvi::commands::ReplyWriter<sorvi::commands::CustomSounds> {
    static Json write(const sorvi::commands::CustomSounds& sounds);
};
template <> struct sorvi::commands::ReplyWriter<sorvi::commands::ModelLoadStatus> {
    static Json write(const sorvi::commands::ModelLoadStatus& status);
};
// Exactly one of the eight value texts.
template <> struct sorvi::commands::ArgReader<sorvi::settings::ModelUnloadTimeout> {
    static Result<sorvi::settings::ModelUnloadTimeout> read(const Json& value);
};

namespace sorvi::commands {

using AudioManagerHandle = std::shared_ptr<managers::AudioRecordingManager>;
using TranscriptionHandle = std::shared_ptr<managers::TranscriptionManager>;

Result<void> update_microphone_mode(shell::AppHandle& app, bool always_on, AudioManagerHandle audio_manager);
Result<bool> get_microphone_mode(shell::AppHandle& app);
Result<std::vector<AudioDevice>> get_available_microphones(shell::AppHandle& app);
// A running recording keeps what it has and goes on on the new device.
Result<void> set_selected_microphone(shell::AppHandle& app, std::string device_name, AudioManagerHandle audio_manager);
Result<std::string> get_selected_microphone(shell::AppHandle& app);
Result<std::vector<AudioDevice>> get_available_output_devices(shell::AppHandle& app);
Result<void> set_selected_output_device(shell::AppHandle& app, std::string device_name);
Result<std::string> get_selected_output_device(shell::AppHandle& app);
// "start" or "stop" of the current theme, even with feedback off; anything else only warns.
void play_test_sound(shell::AppHandle& app, std::string sound_type);
CustomSounds check_custom_sounds(shell::AppHandle& app);
Result<void> set_clamshell_microphone(shell::AppHandle& app, std::string device_name);
Result<std::string> get_clamshell_microphone(shell::AppHandle& app);
bool is_recording(AudioManagerHandle audio_manager);
void set_model_unload_timeout(shell::AppHandle& app, settings::ModelUnloadTimeout timeout);
Result<ModelLoadStatus> get_model_load_status(TranscriptionHandle transcription_manager);
Result<void> unload_model_manually(TranscriptionHandle transcription_manager);

}  // namespace sorvi::commands

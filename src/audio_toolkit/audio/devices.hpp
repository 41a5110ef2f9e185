#pragma once
// Input-device list as the settings see it (devices named by their names, the default flagged
// by name), the device record of the front end, the recognition of a refused microphone in an
// error text, and the error of a resampler that could not be built.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/audio_host.hpp"

namespace sorvi::audio_toolkit {

struct InputDeviceInfo {
    std::string index;  // position in the list, decimal
    std::string name;   // "Unknown" when the server gives no name
    platform::AudioDeviceId device;
    bool is_default = false;  // the name equals the default input's name
};

// Asks the host afresh on every call; only a failed enumeration is an error.
Result<std::vector<InputDeviceInfo>> list_input_devices(platform::AudioHost& host);

// True when `text` says that the microphone was refused ("access is denied",
// "permission denied" or "0x80070005", in any letter case).
bool is_microphone_access_denied(std::string_view text);

// A resampler's construction error, wrapped; the message is always "Failed to create resampler".
struct ResamplerCreationError {
    std::string message;
    std::string cause;
};
ResamplerCreationError resampler_creation_error(std::string cause);

// The device record of the front end's device lists.
struct AudioDevice {
    std::string index;
    std::string name;
    bool is_default = false;
};
// A JSON array of {"index","name","is_default"} objects, keys in that order.
nlohmann::ordered_json audio_devices_to_json(const std::vector<AudioDevice>& devices);

}  // namespace sorvi::audio_toolkit

#include "audio_toolkit/audio/devices.hpp"

#include <optional>

namespace sorvi::audio_toolkit {

Result<std::vector<InputDeviceInfo>> list_input_devices(platform::AudioHost& host) {
    // A failed default query only means that no entry is flagged.
    std::optional<std::string> default_name;
    if (auto d = host.default_input_device(); d.ok() && d.value() && d.value()->name) default_name = *d.value()->name;

    auto devices = host.input_devices();
    if (!devices) return err(devices.error());

    std::vector<InputDeviceInfo> out;
    out.reserve(devices->size());
    for (const auto& d : *devices) {
        InputDeviceInfo info;
        info.index = std::to_string(out.size());
        info.name = d.name.value_or("Unknown");
        info.device = platform::AudioDeviceId{d.device.id, false};
        info.is_default = default_name && *default_name == info.name;
        out.push_back(std::move(info));
    }
    return out;
}

bool is_microphone_access_denied(std::string_view text) {
    // ASCII lowering matches what full Unicode lowering would for these needles: the only
    // non-ASCII letters that lower to ASCII are KELVIN SIGN (to "k", in no needle) and the
    // dotted capital I (to "i" plus a combining dot, which then cannot match).
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("access is denied") != std::string::npos ||
           lower.find("permission denied") != std::string::npos || lower.find("0x80070005") != std::string::npos;
}

ResamplerCreationError resampler_creation_error(std::string cause) {
    return {"Failed to create resampler", std::move(cause)};
}

nlohmann::ordered_json audio_devices_to_json(const std::vector<AudioDevice>& devices) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& d : devices) {
        nlohmann::ordered_json entry;
        entry["index"] = d.index;
        entry["name"] = d.name;
        entry["is_default"] = d.is_default;
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace sorvi::audio_toolkit

/*
 * Wraps one audio host in another and passes device queries, stream creation, playback and mute
 * straight through, returning the wrapped host's results and errors unchanged. It keeps no state
 * beyond the shared pointer to that host. A derived double replaces single calls and reaches the
 * real behaviour through inner().
 */
#pragma once
// An audio host that hands every call to another one. Test doubles derive from it and override
// only the calls they watch or bend (playback, mute, stream creation).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_host.hpp"

namespace sorvi::testing {

class ForwardingAudioHost : public platform::AudioHost {
public:
    // The host must not be null: the forwarding methods dereference it without a check.
    explicit ForwardingAudioHost(std::shared_ptr<platform::AudioHost> inner) : inner_(std::move(inner)) {}

    Result<std::vector<platform::AudioDeviceInfo>> input_devices() override { return inner_->input_devices(); }
    Result<std::vector<platform::AudioDeviceInfo>> output_devices() override { return inner_->output_devices(); }
    Result<std::optional<platform::AudioDeviceInfo>> default_input_device() override {
        return inner_->default_input_device();
    }
    Result<std::optional<platform::AudioDeviceInfo>> default_output_device() override {
        return inner_->default_output_device();
    }
    Result<std::string> input_device_name(const platform::AudioDeviceId& d) override {
        return inner_->input_device_name(d);
    }
    Result<std::vector<platform::SupportedInputConfigRange>> supported_input_configs(
        const platform::AudioDeviceId& d) override {
        return inner_->supported_input_configs(d);
    }
    Result<platform::StreamFormat> default_input_config(const platform::AudioDeviceId& d) override {
        return inner_->default_input_config(d);
    }
    Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::AudioDeviceId& d,
                                                                      const platform::StreamFormat& f,
                                                                      platform::InputDataCallback on_data,
                                                                      platform::StreamErrorCallback on_error) override {
        // The callbacks are moved on, so the wrapped host calls them directly. A double that wants
        // to see the data has to wrap on_data before forwarding.
        return inner_->build_input_stream(d, f, std::move(on_data), std::move(on_error));
    }
    Status play(const std::optional<platform::AudioDeviceId>& output, const platform::PcmBuffer& buffer,
                float volume) override {
        return inner_->play(output, buffer, volume);
    }
    Status set_output_muted(bool muted) override { return inner_->set_output_muted(muted); }
    Result<bool> output_muted() override { return inner_->output_muted(); }

protected:
    // An override forwards through this; calling its own method again would recurse. Calls the
    // wrapped host makes on itself do not come back to the overrides.
    platform::AudioHost& inner() { return *inner_; }

private:
    // Shared, so a test can keep its own pointer to the wrapped host and inspect it.
    std::shared_ptr<platform::AudioHost> inner_;
};

}  // namespace sorvi::testing

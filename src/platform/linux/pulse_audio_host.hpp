#pragma once
// The audio-host layer on libpulse (PulseAudio, and PipeWire's pulse server).
//
// - Devices: capture devices are the server's sources except monitors of playback devices;
//   playback devices are its sinks. A device's id is the server's name for it, its name the
//   server's description.
// - Capture: a source is offered at its own rate and channel count (in F32, I16, I32 and U8), so
//   the server does no resampling of its own; the recorder resamples. A handle marked default
//   connects to whatever the server's default source is and follows it; a chosen device is held
//   to, so its removal ends the stream with an error instead of a silent switch.
// - Calls share one connection to the server (and its audio thread), made at the first call
//   and made again once the server has gone away; connecting costs several round trips and a
//   thread, which a dictation's start cannot afford. Every request gives up after a time-out
//   rather than waiting on a stalled server. A capture stream keeps the connection it was built
//   on until it is dropped.
#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_host.hpp"

namespace sorvi::platform {

namespace pulse {
class Connection;
}

struct PulseAudioHostOptions {
    std::string client_name = "Sorvi";
    // Server address; none: the usual one (PULSE_SERVER, then the user's runtime directory).
    std::optional<std::string> server;
    // Upper bound for connecting and for each request; playback adds the sound's own length.
    std::chrono::milliseconds timeout{5000};
};

class PulseAudioHost final : public AudioHost {
public:
    explicit PulseAudioHost(PulseAudioHostOptions options = {});

    Result<std::vector<AudioDeviceInfo>> input_devices() override;
    Result<std::vector<AudioDeviceInfo>> output_devices() override;
    Result<std::optional<AudioDeviceInfo>> default_input_device() override;
    Result<std::optional<AudioDeviceInfo>> default_output_device() override;
    Result<std::string> input_device_name(const AudioDeviceId& device) override;
    Result<std::vector<SupportedInputConfigRange>> supported_input_configs(const AudioDeviceId& device) override;
    Result<StreamFormat> default_input_config(const AudioDeviceId& device) override;
    Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDeviceId& device, const StreamFormat& format,
                                                            InputDataCallback on_data,
                                                            StreamErrorCallback on_error) override;
    Status play(const std::optional<AudioDeviceId>& output, const PcmBuffer& buffer, float volume) override;
    void cut_playback() override;
    Status set_output_muted(bool muted) override;
    Result<bool> output_muted() override;

private:
    // The shared connection, opened anew when there is none or the server dropped it.
    Result<std::shared_ptr<pulse::Connection>> connection();

    PulseAudioHostOptions options_;
    std::mutex connection_mutex_;
    std::shared_ptr<pulse::Connection> connection_;
    std::atomic<bool> playback_cut_{false};
};

}  // namespace sorvi::platform

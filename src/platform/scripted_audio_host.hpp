#pragma once
// A test double of the audio-host layer. A test lays out the devices, their configuration
// ranges and the failures to answer with; every capture stream that gets built is handed to the
// test as a ScriptedInputStream, which the test feeds with device buffers (standing in for the
// server's audio thread) or makes fail. Playbacks and the output mute are recorded.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/audio_host.hpp"

namespace sorvi::platform {

// The test's side of one built capture stream. It outlives the stream itself; once the owner
// has dropped the stream, feeding it does nothing.
class ScriptedInputStream {
public:
    ScriptedInputStream(AudioDeviceId device, StreamFormat format, InputDataCallback on_data,
                        StreamErrorCallback on_error);

    const AudioDeviceId& device() const { return device_; }
    const StreamFormat& format() const { return format_; }
    bool playing() const;
    bool dropped() const;

    // Delivers one buffer of interleaved samples, as the server's audio thread would; false when
    // the stream is not playing (not started, failed or dropped).
    template <typename S>
    bool feed(std::span<const S> interleaved) {
        static_assert(std::is_trivially_copyable_v<S>);
        return feed_bytes(std::as_bytes(interleaved));
    }
    template <typename S>
    bool feed(std::span<S> interleaved) { return feed(std::span<const S>(interleaved)); }
    template <typename S>
    bool feed(const std::vector<S>& interleaved) { return feed(std::span<const S>(interleaved)); }
    bool feed_bytes(std::span<const std::byte> data);
    // Reports a stream failure (a device unplugged, a server gone); no buffer arrives after it.
    void fail(const std::string& error);

    // Called by the stream object the host handed out.
    void mark_playing();
    void mark_dropped();

private:
    mutable std::mutex mutex_;  // serialises callbacks against the drop, as a real server does
    AudioDeviceId device_;
    StreamFormat format_;
    InputDataCallback on_data_;
    StreamErrorCallback on_error_;
    bool playing_ = false;
    bool failed_ = false;
    bool dropped_ = false;
};

class ScriptedAudioHost final : public AudioHost {
public:
    struct Device {
        std::string id;
        std::optional<std::string> name;                        // none: the name cannot be read
        std::vector<SupportedInputConfigRange> input_ranges;    // empty: not a capture device
        std::optional<StreamFormat> default_input;              // none: derived from the first range
        bool output = false;
        std::optional<std::string> ranges_error;                // answers of supported_input_configs
        std::optional<std::string> default_config_error;        // answers of default_input_config
        std::optional<std::string> build_error;                 // answers of build_input_stream
        std::optional<std::string> play_error;                  // answers of InputStream::play
    };
    struct Playback {
        std::optional<AudioDeviceId> output;
        PcmBuffer buffer;
        float volume = 1.0f;
    };

    void add_device(Device device);
    // The usual desktop's microphone: "builtin", mono float at 8-48 kHz.
    static Device builtin_microphone();
    // That microphone and an output "speakers", both the defaults.
    void add_builtin_devices();
    void remove_device(const std::string& id);
    void set_default_input(std::optional<std::string> id);
    void set_default_output(std::optional<std::string> id);
    // The whole server unreachable: every call fails with this text (none: reachable again).
    void set_server_error(std::optional<std::string> error);
    // Only the device enumeration fails.
    void set_enumeration_error(std::optional<std::string> error);
    // Only the default-device query fails.
    void set_default_query_error(std::optional<std::string> error);
    void set_play_error(std::optional<std::string> error);

    // Streams built so far, oldest first.
    std::vector<std::shared_ptr<ScriptedInputStream>> streams() const;
    // Waits until at least `count` streams were built and returns the `count`-th; none on timeout.
    std::shared_ptr<ScriptedInputStream> wait_for_stream(std::size_t count, std::chrono::milliseconds timeout) const;
    std::vector<Playback> playbacks() const;
    bool muted() const;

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
    Status set_output_muted(bool muted) override;
    Result<bool> output_muted() override;

private:
    // Requires mutex_. The device a handle names; a default-marked handle names the default.
    const Device* find_input(const AudioDeviceId& device) const;
    Result<std::vector<AudioDeviceInfo>> list(bool inputs) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable streams_changed_;
    std::vector<Device> devices_;
    std::optional<std::string> default_input_, default_output_;
    std::optional<std::string> server_error_, enumeration_error_, default_query_error_, play_error_;
    std::vector<std::shared_ptr<ScriptedInputStream>> streams_;
    std::vector<Playback> playbacks_;
    bool muted_ = false;
};

}  // namespace sorvi::platform

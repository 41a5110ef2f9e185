#pragma once
// The audio-host layer: what the program needs of the sound server. Device lists (inputs and
// outputs, the default flagged), capture in a requested format, playback of a decoded buffer
// with a gain, and the mute of the default output with read-back. The Linux implementation
// talks to the sound server through libpulse (platform/linux/pulse_audio_host.hpp); unit tests
// use ScriptedAudioHost. Nothing here includes a sound-server header.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace sorvi::platform {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample; I24 is packed (3 bytes).
std::size_t sample_format_size(SampleFormat format);

// One device of the sound server. `id` is the server's own stable name for it. A handle marked
// `is_default` stands for "the server's default device": opening it follows the default, even
// when the default changes after the handle was taken.
struct AudioDeviceId {
    std::string id;
    bool is_default = false;
    bool operator==(const AudioDeviceId&) const = default;
};

struct AudioDeviceInfo {
    AudioDeviceId device;
    // What users see; none when the server reports no readable name.
    std::optional<std::string> name;
    // This is the server's default device of its direction.
    bool is_default = false;
};

// One capture configuration range as the server offers it for a device.
struct SupportedInputConfigRange {
    std::uint16_t channels = 1;
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
    bool operator==(const SupportedInputConfigRange&) const = default;
};

// A concrete stream configuration; the buffer size is always left to the server.
struct StreamFormat {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
    bool operator==(const StreamFormat&) const = default;
};

// Receives one device buffer: interleaved samples of the stream's format (frames x channels),
// as raw bytes. Runs on the host's audio thread: it must not block.
using InputDataCallback = std::function<void(std::span<const std::byte> interleaved)>;
// Receives the host's text of a stream failure (device gone, server gone). Called at most once.
using StreamErrorCallback = std::function<void(const std::string& error)>;

// A built capture stream. Dropping it ends the capture; no callback runs after the destructor
// has returned.
class InputStream {
public:
    virtual ~InputStream() = default;
    // Starts delivering buffers.
    virtual Status play() = 0;
};

// Decoded audio to play: interleaved 32-bit float samples.
struct PcmBuffer {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 1;
    std::vector<float> samples;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;

    // Capture devices in the server's order; an error only when the list cannot be read.
    virtual Result<std::vector<AudioDeviceInfo>> input_devices() = 0;
    // Playback devices in the server's order.
    virtual Result<std::vector<AudioDeviceInfo>> output_devices() = 0;
    // The server's default capture / playback device (its handle marked `is_default`); none
    // when the server has none. An error when the server cannot be asked.
    virtual Result<std::optional<AudioDeviceInfo>> default_input_device() = 0;
    virtual Result<std::optional<AudioDeviceInfo>> default_output_device() = 0;

    virtual Result<std::string> input_device_name(const AudioDeviceId& device) = 0;
    virtual Result<std::vector<SupportedInputConfigRange>> supported_input_configs(const AudioDeviceId& device) = 0;
    virtual Result<StreamFormat> default_input_config(const AudioDeviceId& device) = 0;
    // The stream is built stopped; `play` starts it. Callbacks run on the host's audio thread.
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDeviceId& device,
                                                                    const StreamFormat& format,
                                                                    InputDataCallback on_data,
                                                                    StreamErrorCallback on_error) = 0;

    // Plays `buffer` on `output` (none: the default output) with a linear gain (1.0 plays the
    // samples as they are, 0 is silent) and returns once the server has played all of it.
    virtual Status play(const std::optional<AudioDeviceId>& output, const PcmBuffer& buffer, float volume) = 0;
    // Tear-down: sounds playing now end at once (their play returns an error) and later ones
    // do not start, so no sound holds the exit up.
    virtual void cut_playback() {}

    // Mute of the default output device.
    virtual Status set_output_muted(bool muted) = 0;
    virtual Result<bool> output_muted() = 0;
};

}  // namespace sorvi::platform

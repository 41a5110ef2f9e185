#pragma once
// The microphone recorder. While open, a worker thread of its own holds the capture stream,
// turns the device's chunks into mono 16 000 Hz frames of 480 samples and, while a recording
// runs, keeps what the voice-activity detector returns as speech. The same thread feeds the
// level meter with the raw chunks and hands the levels to the level callback.
//
// Not synchronised inside: the owner guards it with its own mutex. `stop` and `close` never wait
// without end: the worker answers commands whether or not audio arrives, and `stop` on a closed
// recorder fails at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio_toolkit/audio/channel.hpp"
#include "audio_toolkit/vad/voice_activity_detector.hpp"
#include "base/result.hpp"
#include "platform/audio_host.hpp"

namespace sorvi::audio_toolkit {

inline constexpr const char* kRecorderLogTarget = "sorvi_app_lib::audio_toolkit::audio::recorder";

// Replaces the device layer's text when the microphone was refused.
inline constexpr const char* kMicrophoneAccessDeniedMessage =
    "Microphone access was denied by the operating system. On Windows, enable Settings → Privacy & security → "
    "Microphone (including desktop app access), then restart Gruvo.";

struct RecorderError {
    enum class Kind { PermissionDenied, Other };
    Kind kind = Kind::Other;
    std::string message;
};

// The detector, shared between the recorder and its worker.
struct SharedVad {
    explicit SharedVad(std::unique_ptr<VoiceActivityDetector> d) : detector(std::move(d)) {}
    std::mutex mutex;
    std::unique_ptr<VoiceActivityDetector> detector;
};

using LevelCallback = std::function<void(std::vector<float>)>;
using Chunk = std::vector<float>;
using ChunkSender = SampleSender<Chunk>;

struct RecorderStart {
    // Chunks sent before the command; they are handled first, as audio from before the start.
    std::uint64_t after_chunks = 0;
};
struct RecorderStop {
    OneShotSender<std::vector<float>> reply;
};
struct RecorderShutdown {};
using RecorderCommand = std::variant<RecorderStart, RecorderStop, RecorderShutdown>;

// The capture configuration for a device's ranges: 16 000 Hz in the best-scored format among
// the ranges that include it (F32 > I16 > I32 > others; the earliest listed wins a tie), or
// none when no range includes 16 000 Hz.
std::optional<platform::StreamFormat> choose_input_format(std::span<const platform::SupportedInputConfigRange> ranges);

class AudioRecorder {
public:
    struct BuiltStream {
        std::unique_ptr<platform::InputStream> stream;
        std::uint32_t sample_rate = 0;
    };

    explicit AudioRecorder(std::shared_ptr<platform::AudioHost> host);
    ~AudioRecorder();  // closes
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    AudioRecorder& with_vad(std::unique_ptr<VoiceActivityDetector> vad);
    AudioRecorder& with_level_callback(LevelCallback callback);

    // Starts the worker on `device` (none: the default input). Success at once when already
    // open, whatever the device.
    Result<void, RecorderError> open(std::optional<platform::AudioDeviceId> device);
    // Begins collecting; success without effect when not open.
    Status start();
    // Ends collecting and returns the samples (mono, 16 000 Hz). An error when not open or when
    // the worker has ended.
    Result<std::vector<float>> stop();
    // Ends the worker (a running recording is dropped). The detector and the level callback stay.
    void close();

    bool is_open() const { return command_sender_.has_value(); }
    // The open stream was ended by the device layer (device unplugged, sound server gone): no
    // audio arrives any more until the recorder is closed and opened again.
    bool stream_ended() const { return stream_ended_ && stream_ended_->load(); }
    const std::optional<platform::AudioDeviceId>& device() const { return device_; }

    // Opens `device`'s capture stream in a 16 kHz format if it offers one, else in its default
    // format, sending each buffer as a mono chunk; the stream is playing when this returns. A
    // stream error is logged and, when given, raised in `ended`.
    static Result<BuiltStream> build_stream(platform::AudioHost& host, ChunkSender sender,
                                            const platform::AudioDeviceId& device,
                                            std::shared_ptr<std::atomic<bool>> ended = nullptr);
    // Keeps `frame` (or what the detector returns for it) in `collected` while recording.
    static void handle_frame(std::span<const float> frame, bool recording, const std::shared_ptr<SharedVad>& vad,
                             std::vector<float>& collected);

private:
    struct WorkerArgs;
    static void run_worker(WorkerArgs args);

    std::shared_ptr<platform::AudioHost> host_;
    std::optional<platform::AudioDeviceId> device_;
    std::optional<CommandSender<RecorderCommand>> command_sender_;
    SentCounter chunks_sent_;
    std::optional<std::thread> worker_;
    std::shared_ptr<SharedVad> vad_;
    std::shared_ptr<const LevelCallback> level_callback_;
    std::shared_ptr<std::atomic<bool>> stream_ended_;  // of the open stream; raised on its audio thread
};

}  // namespace sorvi::audio_toolkit

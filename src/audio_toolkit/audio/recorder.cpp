/*
 * Captures microphone audio and turns it, on a worker thread, into recordings at the target rate.
 * The stream callback mixes each device buffer to mono and sends it through a lock-free channel;
 * the worker meters it, resamples it into frames, and collects those frames that pass the voice
 * detector. Callers steer the worker with commands and receive a recording through a one-shot
 * reply. `open` has to succeed before `start` and `stop` have a worker to talk to, and `close`
 * ends and joins it.
 */
#include "audio_toolkit/audio/recorder.hpp"

#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "audio_toolkit/audio/devices.hpp"
#include "audio_toolkit/audio/resampler.hpp"
#include "audio_toolkit/audio/visualizer.hpp"
#include "log/log.hpp"

namespace sorvi::audio_toolkit {

using platform::SampleFormat;
using platform::StreamFormat;

namespace {

constexpr const char* kRecorderTarget = kRecorderLogTarget;

// None: the worker is up. Otherwise why it could not start.
using StartupReport = std::optional<RecorderError>;

// Formats not named here, I8 and U8 among them, tie at 1; the caller compares strictly, so the
// first range listed wins a tie.
int format_score(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return 4;
        case SampleFormat::I16: return 3;
        case SampleFormat::I32: return 2;
        default: return 1;
    }
}

float from_i8(std::int8_t s) { return static_cast<float>(s) / 128.0f; }
// Dividing by the magnitude of the lowest value maps -32768 to exactly -1.0 and 32767 to just
// under 1.0.
float from_i16(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
float from_i32(std::int32_t s) { return static_cast<float>(s) / 2147483648.0f; }
// Unsigned samples rest at 128: 0 gives -1.0, 128 gives 0.0 and 255 gives 0.9921875.
float from_u8(std::uint8_t s) { return (static_cast<float>(s) - 128.0f) / 128.0f; }
// The identity lets float input use the same template; values beyond -1..1 are not clamped.
float from_f32(float s) { return s; }

// The data callback: one conversion pass into a buffer that keeps its capacity, then one
// vector per device buffer into the channel. Runs on the host's audio thread: no lock, no wait.
template <typename S, float (*Convert)(S)>
class MonoChunker {
public:
    MonoChunker(ChunkSender sender, std::uint16_t channels) : sender_(std::move(sender)), channels_(channels) {}

    void operator()(std::span<const std::byte> data) {
        // The frame count below divides by the channel number, so zero has to leave first.
        if (channels_ == 0) return;
        const std::size_t count = data.size() / sizeof(S);
        const auto sample = [&](std::size_t i) {
            S s;
            std::memcpy(&s, data.data() + i * sizeof(S), sizeof(S));  // buffers need not be aligned
            return Convert(s);
        };
        mono_.clear();
        if (channels_ == 1) {
            for (std::size_t i = 0; i < count; ++i) mono_.push_back(sample(i));
        } else {
            const std::size_t frames = count / channels_;  // a trailing partial frame is ignored
            for (std::size_t f = 0; f < frames; ++f) {
                float sum = 0.0f;
                // Averaging instead of summing keeps the mix within the range of its inputs: a
                // stereo frame of 0.5 and -0.25 becomes 0.125.
                for (std::size_t c = 0; c < channels_; ++c) sum += sample(f * channels_ + c);
                mono_.push_back(sum / static_cast<float>(channels_));
            }
        }
        // Sending fails once the worker has dropped its receiver, and the block is lost. An empty
        // device buffer is still sent and counts as one chunk.
        if (!sender_.send(Chunk(mono_.begin(), mono_.end()))) log::error(kRecorderTarget, "Failed to send samples");
    }

private:
    ChunkSender sender_;
    std::size_t channels_;
    std::vector<float> mono_;
};

// The format is resolved once, here, so the callback does not branch on it for each sample;
// `build_stream` turns nullopt into an error.
std::optional<platform::InputDataCallback> make_data_callback(SampleFormat format, ChunkSender sender,
                                                              std::uint16_t channels) {
    switch (format) {
        case SampleFormat::I8: return MonoChunker<std::int8_t, from_i8>(std::move(sender), channels);
        case SampleFormat::I16: return MonoChunker<std::int16_t, from_i16>(std::move(sender), channels);
        case SampleFormat::I32: return MonoChunker<std::int32_t, from_i32>(std::move(sender), channels);
        case SampleFormat::U8: return MonoChunker<std::uint8_t, from_u8>(std::move(sender), channels);
        case SampleFormat::F32: return MonoChunker<float, from_f32>(std::move(sender), channels);
        default: return std::nullopt;
    }
}

}  // namespace

// Only ranges that contain the target rate compete, since such a stream needs no resampling: an
// F32 range starting above that rate loses to an I16 range covering it. The channel count plays no
// part, as the callback mixes down anyway.
std::optional<StreamFormat> choose_input_format(std::span<const platform::SupportedInputConfigRange> ranges) {
    const platform::SupportedInputConfigRange* best = nullptr;
    for (const auto& r : ranges) {
        if (r.min_sample_rate > kTargetSampleRate || r.max_sample_rate < kTargetSampleRate) continue;
        if (!best || format_score(r.sample_format) > format_score(best->sample_format)) best = &r;
    }
    if (!best) return std::nullopt;
    return StreamFormat{best->channels, kTargetSampleRate, best->sample_format};
}

// Everything the worker uses is moved or shared into its thread, so it does not reach into the
// AudioRecorder. The receivers and the startup sender are owned here on purpose: when the worker
// returns or throws, their destruction makes later sends fail and wakes a caller still waiting in
// `open`.
struct AudioRecorder::WorkerArgs {
    std::shared_ptr<platform::AudioHost> host;
    ChunkSender sample_sender;
    SampleReceiver<Chunk> samples;
    CommandReceiver<RecorderCommand> commands;
    std::shared_ptr<WakeSignal> wake;
    OneShotSender<StartupReport> startup;
    platform::AudioDeviceId device;
    std::shared_ptr<SharedVad> vad;
    std::shared_ptr<const LevelCallback> level_callback;
    std::shared_ptr<std::atomic<bool>> stream_ended;
};

AudioRecorder::AudioRecorder(std::shared_ptr<platform::AudioHost> host) : host_(std::move(host)) {}

AudioRecorder::~AudioRecorder() { close(); }

// Takes effect at the next `open`; a running worker keeps the detector it was started with. The
// same holds for the level callback.
AudioRecorder& AudioRecorder::with_vad(std::unique_ptr<VoiceActivityDetector> vad) {
    vad_ = std::make_shared<SharedVad>(std::move(vad));
    return *this;
}

AudioRecorder& AudioRecorder::with_level_callback(LevelCallback callback) {
    level_callback_ = std::make_shared<const LevelCallback>(std::move(callback));
    return *this;
}

// Tries for a stream at the target rate and otherwise takes the device's default format, whose
// rate is returned so that the worker can resample from it. The sender moves into the data
// callback.
Result<AudioRecorder::BuiltStream> AudioRecorder::build_stream(platform::AudioHost& host, ChunkSender sender,
                                                               const platform::AudioDeviceId& device,
                                                               std::shared_ptr<std::atomic<bool>> ended) {
    auto ranges = host.supported_input_configs(device);
    if (!ranges) return err(fmt::format("Failed to fetch preferred config: {}", ranges.error()));
    StreamFormat format;
    if (auto chosen = choose_input_format(*ranges)) {
        format = *chosen;
    } else {
        auto fallback = host.default_input_config(device);
        if (!fallback) return err(fmt::format("Failed to fetch preferred config: {}", fallback.error()));
        format = *fallback;
    }
    // The name serves the log alone, so failing to get it does not stop the opening.
    auto name = host.input_device_name(device);
    log::info(kRecorderTarget, "Using device: {}\nSample rate: {}\nChannels: {}\nFormat: {}",
              name ? name.value() : std::string("Unknown"), format.sample_rate, format.channels,
              platform::sample_format_name(format.sample_format));

    auto on_data = make_data_callback(format.sample_format, std::move(sender), format.channels);
    if (!on_data)
        return err(fmt::format("Unsupported sample format: {}", platform::sample_format_name(format.sample_format)));
    // A stream error only sets the shared flag. The worker is not stopped, so `stop` can still
    // return what was captured before the error.
    auto on_error = [ended = std::move(ended)](const std::string& error) {
        log::error(kRecorderTarget, "Stream error: {}", error);
        if (ended) ended->store(true);
    };
    auto stream = host.build_input_stream(device, format, std::move(*on_data), on_error);
    if (!stream) return err(fmt::format("Failed to build input stream: {}", stream.error()));
    if (auto played = stream.value()->play(); !played)
        return err(fmt::format("Failed to start microphone stream: {}", played.error()));
    return BuiltStream{std::move(stream).value(), format.sample_rate};
}

void AudioRecorder::handle_frame(std::span<const float> frame, bool recording, const std::shared_ptr<SharedVad>& vad,
                                 std::vector<float>& collected) {
    // Idle frames leave before the detector is asked, so its state advances on recorded audio
    // only.
    if (!recording) return;
    if (!vad || !vad->detector) {
        collected.insert(collected.end(), frame.begin(), frame.end());
        return;
    }
    std::lock_guard lock(vad->mutex);
    auto result = vad->detector->push_frame(frame);
    if (!result) {
        // A detector failure must not lose speech: keep the frame as if it were voice.
        collected.insert(collected.end(), frame.begin(), frame.end());
        return;
    }
    if (result->is_speech()) {
        // What is appended is the detector's own output, which need not be the frame just pushed.
        auto kept = result->samples();
        collected.insert(collected.end(), kept.begin(), kept.end());
    }
}

// Thread body: opens the stream, reports the outcome once through `startup`, then serves commands
// and chunks until a shutdown. `built` is a local, so the stream is held for exactly as long as
// this function runs.
void AudioRecorder::run_worker(WorkerArgs args) {
    auto built = build_stream(*args.host, std::move(args.sample_sender), args.device, args.stream_ended);
    if (!built) {
        RecorderError error{RecorderError::Kind::Other, built.error()};
        // The host reports errors as text, so a refused microphone is recognised by its wording;
        // the fixed message then replaces the host's, in the log too.
        if (is_microphone_access_denied(error.message)) {
            error = {RecorderError::Kind::PermissionDenied, kMicrophoneAccessDeniedMessage};
        }
        log::error(kRecorderTarget, "{}", error.message);
        args.startup.send(error);
        return;
    }
    // Releases `open`. Failures after this point cannot reach it: if the resampler below cannot be
    // built, the worker ends and callers find the command channel closed.
    args.startup.send(std::nullopt);
    const std::uint32_t rate = built->sample_rate;

    FrameResampler frames;
    if (rate != kTargetSampleRate) {
        auto resampler = FftFixedInResampler::create(rate, kTargetSampleRate, kResamplerBlock);
        if (!resampler) {
            const auto error = resampler_creation_error(resampler.error());
            log::error(kRecorderTarget, "{}: {}", error.message, error.cause);
            return;
        }
        frames = FrameResampler(std::move(resampler).value());
    }
    AudioVisualizer visualizer(rate);
    std::vector<float> collected;
    bool recording = false;
    // Chunks taken so far, compared with the sender's count that a RecorderStart carries.
    std::uint64_t received = 0;
    // The flag is captured by value, so a sink keeps its setting whatever `recording` becomes
    // later; the rest is captured by reference.
    const auto keep = [&](bool flag) {
        return [&, flag](std::span<const float> frame) { handle_frame(frame, flag, args.vad, collected); };
    };
    // Chunks must be taken through here only, or `received` falls behind and a start would discard
    // audio that belongs to its recording.
    const auto take_chunk = [&] {
        auto chunk = args.samples.try_recv();
        if (chunk) ++received;
        return chunk;
    };
    // The meter gets the chunk at the device rate, whether recording or not; the second test on
    // the callback skips an empty function object.
    const auto process = [&](const Chunk& chunk) {
        if (auto levels = visualizer.feed(chunk); levels && args.level_callback && *args.level_callback)
            (*args.level_callback)(std::move(*levels));
        frames.push(chunk, keep(recording));
    };

    for (;;) {
        // Has to come before both channel checks: anything raised after it makes the wait at the
        // end of the pass return at once.
        const auto ticket = args.wake->ticket();
        bool busy = false;

        // Commands are answered whether or not the device delivers anything, so a stalled or
        // dead stream cannot keep `stop` or `close` waiting.
        while (auto command = args.commands.try_recv()) {
            busy = true;
            // Returning drops unreturned audio and the commands still queued; a stop among them
            // has its reply slot closed.
            if (std::holds_alternative<RecorderShutdown>(*command)) return;
            if (auto* start = std::get_if<RecorderStart>(&*command)) {
                // Audio that arrived before the start is not part of the recording.
                while (received < start->after_chunks) {
                    auto chunk = take_chunk();
                    if (!chunk) break;
                    process(*chunk);
                }
                // A second start without a stop also comes here and discards what was collected so
                // far.
                collected.clear();
                visualizer.reset();
                recording = true;
                if (args.vad && args.vad->detector) {
                    std::lock_guard lock(args.vad->mutex);
                    args.vad->detector->reset();
                }
            } else {
                auto& stop = std::get<RecorderStop>(*command);
                // Audio already captured belongs to the recording, even though it has not
                // reached the meter yet.
                const auto as_recorded = keep(true);
                while (auto chunk = take_chunk()) frames.push(*chunk, as_recorded);
                // Whatever the resampler still emits must land in `collected` before the reply
                // moves it out.
                frames.finish(as_recorded);
                stop.reply.send(std::move(collected));
                // A moved-from vector has unspecified contents, so it is replaced by an empty one.
                collected = {};
                recording = false;
            }
        }

        // One chunk per pass, so commands are looked at between chunks even when a backlog has
        // built up.
        if (auto chunk = take_chunk()) {
            busy = true;
            process(*chunk);
        }

        if (!busy) args.wake->wait(ticket);
    }
}

// Starts the worker and blocks until it reports. When already open it succeeds and ignores
// `device`. Members are assigned only after a good report, so a failed call leaves the recorder
// closed and may be repeated.
Result<void, RecorderError> AudioRecorder::open(std::optional<platform::AudioDeviceId> device) {
    if (worker_) return {};

    platform::AudioDeviceId chosen;
    if (device) {
        chosen = std::move(*device);
    } else {
        auto found = host_->default_input_device();
        if (!found) log::warn(kRecorderTarget, "Cannot ask for the default input device: {}", found.error());
        if (!found || !found.value()) return err(RecorderError{RecorderError::Kind::Other, "No input device found"});
        chosen = found.value()->device;
        chosen.is_default = true;
    }

    // Both channels share one signal, so the worker can sleep on either.
    auto wake = std::make_shared<WakeSignal>();
    auto [sample_tx, sample_rx] = make_sample_channel<Chunk>(wake);
    // Taken before the sender moves into the worker; it shares the live count rather than copying
    // its value.
    SentCounter chunks_sent = sample_tx.counter();
    auto [command_tx, command_rx] = make_command_channel<RecorderCommand>(wake);
    auto [startup_tx, startup_rx] = make_oneshot<StartupReport>();
    auto stream_ended = std::make_shared<std::atomic<bool>>(false);

    std::thread worker;
    try {
        worker = std::thread(
            [](WorkerArgs args) {
                // An exception leaving a thread function would terminate the process. Caught here,
                // it is logged, and `open` sees a closed channel if no report had been sent.
                try {
                    run_worker(std::move(args));
                } catch (const std::exception& e) {
                    log::error(kRecorderTarget, "Recorder worker failed: {}", e.what());
                } catch (...) {
                    log::error(kRecorderTarget, "Recorder worker failed");
                }
            },
            WorkerArgs{host_, std::move(sample_tx), std::move(sample_rx), std::move(command_rx), wake,
                       std::move(startup_tx), chosen, vad_, level_callback_, stream_ended});
    } catch (const std::system_error& e) {
        return err(RecorderError{RecorderError::Kind::Other,
                                 fmt::format("Failed to initialize microphone worker: {}", e.what())});
    }

    auto report = startup_rx.recv();
    if (!report) {
        // Destroying a joinable thread terminates the process, so both failure paths join first.
        worker.join();
        return err(RecorderError{RecorderError::Kind::Other,
                                 fmt::format("Failed to initialize microphone worker: {}", report.error())});
    }
    if (report.value()) {
        worker.join();
        return err(std::move(*report.value()));
    }
    device_ = std::move(chosen);
    command_sender_.emplace(std::move(command_tx));
    chunks_sent_ = std::move(chunks_sent);
    stream_ended_ = std::move(stream_ended);
    worker_.emplace(std::move(worker));
    return {};
}

// Does not wait for the worker, and succeeds without effect when not open. The count read here
// marks the boundary: chunks counted by now stay out of the recording, however late the worker
// handles the command.
Status AudioRecorder::start() {
    if (!command_sender_) return {};
    if (auto sent = command_sender_->send(RecorderStart{chunks_sent_.value()}); !sent)
        return err(fmt::format("Recorder worker is not running: {}", sent.error()));
    return {};
}

// Blocks until the worker has drained the queued chunks and replied. If the worker ends first, the
// reply slot closes and this returns an error instead of hanging. The stream stays open for
// another start.
Result<std::vector<float>> AudioRecorder::stop() {
    if (!command_sender_) return err("Recorder is not open");
    auto [reply_tx, reply_rx] = make_oneshot<std::vector<float>>();
    if (auto sent = command_sender_->send(RecorderStop{std::move(reply_tx)}); !sent)
        return err(fmt::format("Recorder worker is not running: {}", sent.error()));
    auto samples = reply_rx.recv();
    if (!samples) return err(fmt::format("Recorder worker ended before replying: {}", samples.error()));
    return std::move(samples).value();
}

// May be called repeatedly. The shutdown must be sent before the join, which would otherwise wait
// on a sleeping worker. Since it joins, it must not run on the worker's own thread, for instance
// from the level callback.
void AudioRecorder::close() {
    if (command_sender_) {
        (void)command_sender_->send(RecorderShutdown{});
        command_sender_.reset();
    }
    chunks_sent_ = SentCounter();
    stream_ended_.reset();
    if (worker_) {
        if (worker_->joinable()) worker_->join();
        worker_.reset();
    }
    device_.reset();
}

}  // namespace sorvi::audio_toolkit

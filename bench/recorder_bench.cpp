// The recorder's per-chunk work on its worker thread, for one second of 48 kHz microphone
// audio in 10 ms chunks: level meter, resampling to 16 kHz, frame cutting and the smoothed
// Silero detector. The "rt_fraction" counter is CPU seconds per second of audio on one core
// (0.02 = 2 % of real time).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <vector>

#include "audio_toolkit/audio/recorder.hpp"
#include "audio_toolkit/audio/resampler.hpp"
#include "audio_toolkit/audio/visualizer.hpp"
#include "audio_toolkit/vad/silero.hpp"
#include "audio_toolkit/vad/smoothed.hpp"

using namespace sorvi::audio_toolkit;

#include "support/bench_inputs.hpp"

namespace {

// One synthetic second of sound is cut into chunks and pushed through the recorder's stages, first
// all together and then one by one, so a change in the total can be traced to a stage. In the full
// pipeline each chunk goes to the level meter and to the frame resampler, whose callback passes
// finished frames with the detector to AudioRecorder::handle_frame. Input and stages are built
// before the timed loop, and the stages carry their state from one iteration to the next, as in a
// continuous recording. One iteration has to stay one second of audio, because report relies on
// it.
constexpr std::uint32_t kRate = 48000;
// Has to divide kRate: the loops take a full chunk at every step, and 48000 / 480 = 100 leaves no
// short last chunk that would be read past the end.
constexpr std::size_t kChunk = 480;  // 10 ms at 48 kHz

// The build lays the model out in <build>/resources; the benchmarks live in <build>/bench.
std::filesystem::path model_path() {
    if (const char* env = std::getenv("SORVI_VAD_MODEL")) return env;
    return sorvi::bench::resources_dir() / "models" / "silero_vad_v4.onnx";
}

// One second of something voice-like: a few harmonics under a syllable-rate envelope, plus noise.
std::vector<float> one_second() {
    // The fixed seed gives every benchmark and every run the same samples, so the figures can be
    // compared.
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> out(kRate);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float t = float(i) / kRate;
        // Swings between 0 and 1 four times a second.
        const float envelope = 0.5f + 0.5f * std::sin(2 * std::numbers::pi_v<float> * 4.0f * t);
        float v = 0;
        // Tones at 140, 280, 420, 560 and 700 Hz with weights 1/h. The weights add up to about
        // 2.28, so after the factor 0.2 below the voice stays under 0.46 and does not clip.
        for (int h = 1; h <= 5; ++h) v += std::sin(2 * std::numbers::pi_v<float> * 140.0f * h * t) / float(h);
        out[i] = 0.2f * envelope * v + noise(rng);
    }
    return out;
}

// Returns null after marking the benchmark as skipped when the model cannot be loaded, so callers
// only have to return.
std::shared_ptr<SharedVad> make_vad(benchmark::State& state) {
    auto silero = SileroVad::create(model_path(), 0.3f);
    if (!silero) {
        state.SkipWithError(silero.error().c_str());
        return nullptr;
    }
    return std::make_shared<SharedVad>(
        std::make_unique<SmoothedVad>(std::make_unique<SileroVad>(std::move(silero).value()), 15, 15, 2));
}

void report(benchmark::State& state) {
    // The rate flag multiplies 1.0 by the iterations and divides by CPU time, and kInvert turns
    // that over into CPU seconds per iteration. With 10 iterations in 0.2 s: 10 / 0.2 = 50,
    // inverted 0.02.
    state.counters["rt_fraction"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RecorderPipeline48k(benchmark::State& state) {
    auto vad = make_vad(state);
    if (!vad) return;
    const auto audio = one_second();
    auto resampler = FftFixedInResampler::create(kRate, kTargetSampleRate, kResamplerBlock);
    FrameResampler frames(std::move(resampler).value());
    AudioVisualizer visualizer(kRate);
    std::vector<float> collected;
    // Room for four seconds at the target rate, so that growing the buffer does not weigh on the
    // timing.
    collected.reserve(kTargetSampleRate * 4);
    const FrameResampler::FrameHandler keep = [&](std::span<const float> frame) {
        AudioRecorder::handle_frame(frame, true, vad, collected);
    };
    std::size_t levels = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < audio.size(); at += kChunk) {
            const std::span chunk(audio.data() + at, kChunk);
            if (auto l = visualizer.feed(chunk)) levels += l->size();
            frames.push(chunk, keep);
        }
        benchmark::DoNotOptimize(collected.data());
        // Keeps the capacity, so later iterations reuse the memory; without it the samples of the
        // whole run would pile up.
        collected.clear();
    }
    benchmark::DoNotOptimize(levels);
    report(state);
}
BENCHMARK(BM_RecorderPipeline48k)->Unit(benchmark::kMillisecond);

void BM_Resampler48k(benchmark::State& state) {
    const auto audio = one_second();
    FrameResampler frames(FftFixedInResampler::create(kRate, kTargetSampleRate, kResamplerBlock).value());
    std::size_t count = 0;
    // Only counts samples, which leaves the cost of resampling and frame cutting; the sum gives
    // the compiler a result it cannot drop.
    const FrameResampler::FrameHandler count_frames = [&](std::span<const float> f) { count += f.size(); };
    for (auto _ : state)
        for (std::size_t at = 0; at < audio.size(); at += kChunk) frames.push({audio.data() + at, kChunk}, count_frames);
    benchmark::DoNotOptimize(count);
    report(state);
}
BENCHMARK(BM_Resampler48k)->Unit(benchmark::kMicrosecond);

void BM_LevelMeter48k(benchmark::State& state) {
    const auto audio = one_second();
    AudioVisualizer visualizer(kRate);
    std::size_t count = 0;
    for (auto _ : state)
        for (std::size_t at = 0; at < audio.size(); at += kChunk)
            if (auto l = visualizer.feed({audio.data() + at, kChunk})) count += l->size();
    benchmark::DoNotOptimize(count);
    report(state);
}
BENCHMARK(BM_LevelMeter48k)->Unit(benchmark::kMicrosecond);

// The detector alone: the 33⅓ frames of one second at 16 kHz.
void BM_SmoothedSileroVad(benchmark::State& state) {
    auto vad = make_vad(state);
    if (!vad) return;
    std::vector<float> audio(kTargetSampleRate);
    const auto source = one_second();
    // Taking every third sample brings 48 kHz down to 16 kHz; the last index read is 15999 * 3 =
    // 47997. The tones end at 700 Hz, far below the new 8 kHz limit, so no filter is needed to
    // keep them intact.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = source[i * 3];
    std::size_t kept = 0;
    for (auto _ : state)
        for (std::size_t at = 0; at + kFrameSamples <= audio.size(); at += kFrameSamples) {
            auto r = vad->detector->push_frame({audio.data() + at, kFrameSamples});
            if (r && r->is_speech()) kept += r->samples().size();
        }
    benchmark::DoNotOptimize(kept);
    report(state);
}
BENCHMARK(BM_SmoothedSileroVad)->Unit(benchmark::kMillisecond);

}  // namespace

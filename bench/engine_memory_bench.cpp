// What a long transcription leaves behind in memory. Each engine family loads its benchmark or
// test fixture, the resident size is read, a long buffer of audio is transcribed, and the
// resident size is read again: kept_mb is the growth of the resident size, peak_mb the growth of
// the peak on the way, and held_mb the growth once the C library has been asked to give its free
// pages back (malloc_trim), i.e. what the engine and ONNX Runtime still hold. ONNX Runtime's CPU
// arena would hold its largest intermediate tensors for the session's life. The fixture graphs
// are small, but their encoder outputs grow with the audio as a real model's do.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/bench_inputs.hpp"
#include "tarsel/engines/moonshine/engine.hpp"
#include "tarsel/engines/parakeet/engine.hpp"
#include "tarsel/engines/sense_voice/engine.hpp"

namespace {

using sorvi::bench::engine_fixture;
using sorvi::bench::tone;

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:").
double status_mb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    double kb = 0;
    while (status >> key) {
        if (key == field) {
            status >> kb;
            return kb / 1024.0;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <typename Load, typename Transcribe>
void measure(benchmark::State& state, Load load, Transcribe transcribe) {
    const auto samples = tone(static_cast<std::size_t>(state.range(0)) * 16000);
    if (!load()) {
        state.SkipWithError("the fixture did not load");
        return;
    }
    // One short run first, so the runtime's one-time set-up is in the level before.
    const auto warm = tone(16000);
    if (!transcribe(warm)) {
        state.SkipWithError("the warm-up transcription failed");
        return;
    }
    double before = 0, after = 0, peak = 0, trimmed = 0;
    for (auto _ : state) {
        before = status_mb("VmRSS:");
        reset_peak();
        if (!transcribe(samples)) {
            state.SkipWithError("the transcription failed");
            return;
        }
        peak = status_mb("VmHWM:") - before;
        after = status_mb("VmRSS:");
        malloc_trim(0);
        trimmed = status_mb("VmRSS:");
    }
    state.counters["audio_s"] = static_cast<double>(state.range(0));
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_mb"] = after;
    state.counters["kept_mb"] = after - before;
    state.counters["peak_mb"] = peak;
    state.counters["held_mb"] = trimmed - before;
}

void BM_ParakeetLongTranscription(benchmark::State& state) {
    tarsel::ParakeetEngine engine;
    measure(
        state, [&] { return engine.load_model(engine_fixture("parakeet_bench")).ok(); },
        [&](const std::vector<float>& s) { return engine.transcribe_samples(s).ok(); });
}
BENCHMARK(BM_ParakeetLongTranscription)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MoonshineLongTranscription(benchmark::State& state) {
    tarsel::MoonshineEngine engine;
    measure(
        state, [&] { return engine.load_model(engine_fixture("moonshine_bench"), {}).ok(); },
        [&](const std::vector<float>& s) { return engine.transcribe_samples(s).ok(); });
}
BENCHMARK(BM_MoonshineLongTranscription)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SenseVoiceLongTranscription(benchmark::State& state) {
    tarsel::SenseVoiceEngine engine;
    measure(
        state, [&] { return engine.load_model(engine_fixture("sense_voice")).ok(); },
        [&](const std::vector<float>& s) { return engine.transcribe_samples(s, {}).ok(); });
}
BENCHMARK(BM_SenseVoiceLongTranscription)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

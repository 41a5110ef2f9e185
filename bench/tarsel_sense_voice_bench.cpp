// The SenseVoice feature front end (fbank with pre-emphasis, Hamming window and 512-point FFT,
// LFR stacking, CMVN) per second of audio, as a share of real time. The model's own run is not
// included: with a real model it dwarfs the features, and the fixtures' graphs do no real work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "tarsel/engines/sense_voice/features.hpp"

namespace {

std::vector<float> speechlike(std::size_t samples) {
    std::mt19937 rng(1234);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        out[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) * std::sin(2.0f * 3.14159265f * 3.0f * t) +
                 0.1f * std::sin(2.0f * 3.14159265f * 1800.0f * t) + noise(rng);
    }
    return out;
}

void BM_SenseVoiceFeatures(benchmark::State& state) {
    auto front_end = tarsel::sense_voice::FbankFrontEnd::create();
    if (!front_end.ok()) {
        state.SkipWithError(front_end.error().c_str());
        return;
    }
    const auto seconds = static_cast<double>(state.range(0));
    const auto samples = speechlike(static_cast<std::size_t>(seconds * 16000));
    const std::vector<float> neg_mean(7 * 80, -10.0f);
    const std::vector<float> inv_stddev(7 * 80, 0.25f);
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto fbank = front_end->compute(samples, false);
        auto rows = tarsel::sense_voice::stack_lfr(fbank, 7, 6);
        tarsel::sense_voice::apply_cmvn(rows, neg_mean, inv_stddev);
        benchmark::DoNotOptimize(rows.data().data());
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Time spent per second of audio, as a percentage of that second (target: at most 1 %).
    state.counters["realtime_pct"] = 100.0 * elapsed / static_cast<double>(state.iterations()) / seconds;
    state.counters["audio_s"] = seconds;
}
BENCHMARK(BM_SenseVoiceFeatures)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace

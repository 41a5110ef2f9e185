// The SenseVoice feature front end (fbank with pre-emphasis, Hamming window and 512-point FFT,
// LFR stacking, CMVN) per second of audio, as a share of real time. The model's own run is not
// included: with a real model it dwarfs the features, and the fixtures' graphs do no real work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "tarsel/engines/sense_voice/features.hpp"

#include "support/bench_inputs.hpp"

namespace {

using sorvi::bench::speechlike;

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
    // Target: at most 1 % of real time.
    sorvi::bench::report_realtime_share(state, seconds, started);
}
BENCHMARK(BM_SenseVoiceFeatures)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace

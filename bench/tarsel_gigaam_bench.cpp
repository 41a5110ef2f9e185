// The GigaAM feature front end (periodic Hann window, 320-point FFT, mel filterbank as one dense
// matrix product, clamped log) per second of audio, as a share of real time. The model's own run
// is not included.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "tarsel/engines/gigaam/features.hpp"

#include "support/bench_inputs.hpp"

namespace {

using sorvi::bench::speechlike;

void BM_GigaAMFeatures(benchmark::State& state) {
    auto front_end = tarsel::gigaam::LogMelFrontEnd::create();
    if (!front_end.ok()) {
        state.SkipWithError(front_end.error().c_str());
        return;
    }
    const auto seconds = static_cast<double>(state.range(0));
    const auto samples = speechlike(static_cast<std::size_t>(seconds * 16000));
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto mel = front_end->compute(samples);
        benchmark::DoNotOptimize(mel.data().data());
    }
    // Target: at most 1 % of real time.
    sorvi::bench::report_realtime_share(state, seconds, started);
}
BENCHMARK(BM_GigaAMFeatures)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace

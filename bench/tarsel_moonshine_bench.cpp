// The Moonshine engine's own work (input tensors, the key-value cache hand-over, the greedy
// choice over a 32768-token vocabulary, byte-level detokenisation) against the time its
// sessions spend inside ONNX Runtime, on the benchmark fixture: Base geometry (8 layers, head
// size 52), 416-wide hidden states, twelve seconds of audio and 61 decoder steps. The fixture's
// graphs do almost no arithmetic, so the share reported here is an upper bound of the engine's
// share with a real model.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "tarsel/engines/moonshine/engine.hpp"

#include "support/bench_inputs.hpp"

namespace {

using sorvi::bench::engine_fixture;
using sorvi::bench::tone;

void BM_MoonshineTranscribe(benchmark::State& state) {
    tarsel::MoonshineEngine engine;
    if (auto loaded = engine.load_model(engine_fixture("moonshine_bench"), {}); !loaded.ok()) {
        state.SkipWithError(("load failed: " + loaded.error().message()).c_str());
        return;
    }
    const auto samples = tone(12 * 16000);
    const auto before = engine.session_timing();
    const auto started = std::chrono::steady_clock::now();
    std::size_t characters = 0;
    for (auto _ : state) {
        auto result = engine.transcribe_samples(samples);
        if (!result.ok()) {
            state.SkipWithError(result.error().message().c_str());
            return;
        }
        characters = result->text.size();
        benchmark::DoNotOptimize(result);
    }
    sorvi::bench::report_engine_share(state, before, engine.session_timing(), started);
    state.counters["text_bytes"] = static_cast<double>(characters);
}
BENCHMARK(BM_MoonshineTranscribe)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

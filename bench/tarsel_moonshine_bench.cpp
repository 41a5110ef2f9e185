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

namespace {

std::filesystem::path fixture_dir(const char* name) {
    // Benchmarks live in <build>/bench, fixtures in <build>/fixtures.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "fixtures" / "engines" / name;
}

std::vector<float> tone(std::size_t samples) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    return out;
}

void BM_MoonshineTranscribe(benchmark::State& state) {
    tarsel::MoonshineEngine engine;
    if (auto loaded = engine.load_model(fixture_dir("moonshine_bench"), {}); !loaded.ok()) {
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
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto after = engine.session_timing();
    const double sessions = std::chrono::duration<double>(after.run_time - before.run_time).count();
    const double runs = static_cast<double>(after.runs - before.runs);
    state.counters["ort_runs"] = runs / static_cast<double>(state.iterations());
    state.counters["ort_ms"] = 1e3 * sessions / static_cast<double>(state.iterations());
    state.counters["engine_ms"] = 1e3 * (total - sessions) / static_cast<double>(state.iterations());
    state.counters["engine_share_pct"] = 100.0 * (total - sessions) / total;
    state.counters["text_bytes"] = static_cast<double>(characters);
}
BENCHMARK(BM_MoonshineTranscribe)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// The Parakeet engine's own work (input tensors, the frame transpose, greedy decoding, text
// clean-up and timing) against the time its sessions spend inside ONNX Runtime, on the
// benchmark fixture: real sizes (1024-wide encoder frames, 1025 tokens plus durations, 2x640
// decoder states) for ten seconds of audio, i.e. 125 frames and 63 tokens. The fixture's graphs
// do almost no arithmetic, so the session time is close to ONNX Runtime's per-run overhead and
// the share reported here is an upper bound of the engine's share with a real model.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "tarsel/engines/parakeet/decoding.hpp"
#include "tarsel/engines/parakeet/engine.hpp"

#include "support/bench_inputs.hpp"

namespace {

using sorvi::bench::engine_fixture;
using sorvi::bench::tone;

void BM_ParakeetTranscribe(benchmark::State& state) {
    tarsel::ParakeetEngine engine;
    if (auto loaded = engine.load_model(engine_fixture("parakeet_bench")); !loaded.ok()) {
        state.SkipWithError(("load failed: " + loaded.error().message()).c_str());
        return;
    }
    const auto samples = tone(160000);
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
BENCHMARK(BM_ParakeetTranscribe)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The decoding pieces that run once per transcription, on their own.
void BM_ParakeetTextAndSegments(benchmark::State& state) {
    tarsel::parakeet::DecodedUtterance utterance;
    std::string raw;
    for (int i = 0; i < 63; ++i) {
        std::string token = i % 3 == 0 ? " w" + std::to_string(i) : "p" + std::to_string(i);
        if (i % 9 == 8) token += ".";
        raw += token;
        utterance.tokens.push_back(token);
        utterance.timestamps.push_back(static_cast<float>(2 * i) * tarsel::parakeet::kFrameSeconds);
    }
    for (auto _ : state) {
        utterance.text = tarsel::parakeet::clean_text(raw);
        auto segments = tarsel::parakeet::sentence_segments(utterance);
        benchmark::DoNotOptimize(segments);
    }
}
BENCHMARK(BM_ParakeetTextAndSegments)->Unit(benchmark::kMicrosecond);

}  // namespace

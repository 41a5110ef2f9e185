// The transducer engine's own work (array packing and copies, the frame view, the decoding loop,
// timings and text) against the time its four models spend inside ONNX Runtime, on a full 15 s
// window with graphs of the real sizes: a two-layer 640-unit LSTM prediction network and a joint
// network to 8193 + 5 logits, both with random weights, so the decoder emits a token on most
// frames. The preprocessor and encoder are the fixture's pass-through graphs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "kestrowave/asr/asr_manager.hpp"
#include "kestrowave/models/asr_model_bundle.hpp"
#include "support/bench_inputs.hpp"
#include "tarsel/session.hpp"

namespace {

tarsel::SessionTiming model_timing(const kestrowave::AsrModels& models) {
    tarsel::SessionTiming total;
    for (const auto& m : {models.preprocessor, models.encoder, models.decoder, models.joint})
        if (auto compiled = std::dynamic_pointer_cast<kestrowave::CompiledModel>(m)) total += compiled->timing();
    return total;
}

// The benchmark repository, loaded as the engine loads its cache: through the model bundle, from
// a folder named after the engine's repository (a link to the fixture).
sorvi::Result<kestrowave::AsrModels, std::string> load_bench_models() {
    namespace fs = std::filesystem;
    const fs::path scratch = fs::temp_directory_path() / ("kestrowave_bench_" + std::to_string(::getpid()));
    const fs::path folder = scratch / kestrowave::repoFolderName(kestrowave::Repo::parakeet);
    // The fixture is complete; should it fail to load, the retry must not reach a real hub.
    ::setenv("REGISTRY_URL", "http://127.0.0.1:9", 0);
    std::error_code ec;
    fs::create_directories(scratch, ec);
    fs::create_directory_symlink(sorvi::bench::fixtures_dir() / "kestrowave" / "bench-realistic", folder, ec);
    auto models = kestrowave::AsrModelsStore::load(folder, std::nullopt, kestrowave::AsrModelVersion::v3);
    fs::remove_all(scratch, ec);  // the link only
    if (!models) return sorvi::err(kestrowave::describe(models.error()));
    return std::move(models.value());
}

void BM_KestrowaveWindow(benchmark::State& state) {
    auto models = load_bench_models();
    if (!models) {
        state.SkipWithError(("load failed: " + models.error()).c_str());
        return;
    }
    kestrowave::AsrManager manager;
    (void)manager.initialize(models.value());
    // Every 80 ms frame carries a different value, so the joint sees 188 different frames.
    std::vector<float> samples(240000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>((i / 1280) * 37 % 500 + 1) / 32768.0f;
    std::size_t tokens = 0;
    const auto before = model_timing(models.value());
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto result = manager.transcribe(std::span<const float>(samples), kestrowave::AudioSource::system);
        if (!result) {
            state.SkipWithError(result.error().description.c_str());
            return;
        }
        tokens = result->tokenTimings ? result->tokenTimings->size() : 0;
        benchmark::DoNotOptimize(result);
    }
    sorvi::bench::report_engine_share(state, before, model_timing(models.value()), started);
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_KestrowaveWindow)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

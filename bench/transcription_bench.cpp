// What TranscriptionManager::transcribe adds on top of the engine call it wraps, for a 5 s
// buffer: the wait check and the engine's trip out of its slot and back, the settings read, the
// custom-word and filler-word filters and the log lines. Each iteration runs the bare engine call
// and the manager's call on the same samples, one after the other, so both see the same machine
// state; the counters give both times and the manager's overhead in percent of the bare call
// (target: at most 2%).
//
// Whisper: the random-weight fixture model, whisper_full_with_state with the manager's parameters
// on a context of its own. ONNX: the Parakeet benchmark fixture (real tensor sizes), through the
// engine library directly and through the manager (the transducer engine is not available here,
// so the manager runs the same ONNX engine).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "managers/transcription/whisper_engine.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/headless/headless_shell.hpp"
#include "tarsel/engines/parakeet/engine.hpp"

#if SORVI_WITH_WHISPER
#include <whisper.h>
#endif

#include "support/bench_inputs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sorvi;

using Clock = std::chrono::steady_clock;

using sorvi::bench::tone;
fs::path fixtures() { return sorvi::bench::fixtures_dir(); }

constexpr std::size_t kFiveSeconds = 5 * 16000;

// A headless app whose models folder links the fixtures, with a manager over a two-entry catalogue.
class ManagerHarness {
public:
    ManagerHarness() : root_(fs::temp_directory_path() / ("sorvi-transcription-bench-" + std::to_string(::getpid()))) {
        fs::remove_all(root_);
        fs::create_directories(root_ / "data" / "models");
        app_ = std::make_unique<shell::HeadlessShell>(
            shell::AppConfig{}, shell::HeadlessDirs{root_ / "data", root_ / "logs", root_ / "resources"});
        settings::register_settings_services(*app_, std::make_shared<platform::MemoryCredentialStore>());

        fs::create_symlink(fixtures() / "whisper" / "ggml-tiny-random.bin", models_dir() / "ggml-tiny-random.bin");
        fs::create_symlink(fixtures() / "engines" / "parakeet_bench", models_dir() / "parakeet-bench");
        managers::ModelManager::Catalogue catalogue;
        catalogue["whisper"] = entry("whisper", "ggml-tiny-random.bin", managers::EngineType::Whisper, false);
        catalogue["parakeet"] = entry("parakeet", "parakeet-bench", managers::EngineType::Parakeet, true);
        models_ = std::make_shared<managers::ModelManager>(*app_, models_dir(), std::move(catalogue));
        manager_ = std::make_unique<managers::TranscriptionManager>(*app_, models_);
    }
    ~ManagerHarness() {
        manager_.reset();
        models_.reset();
        app_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    managers::TranscriptionManager& manager() { return *manager_; }
    fs::path models_dir() const { return root_ / "data" / "models"; }

private:
    static managers::ModelInfo entry(std::string id, std::string filename, managers::EngineType type, bool dir) {
        managers::ModelInfo info;
        info.id = std::move(id);
        info.name = info.id;
        info.filename = std::move(filename);
        info.is_downloaded = true;
        info.is_directory = dir;
        info.engine_type = type;
        return info;
    }

    fs::path root_;
    std::unique_ptr<shell::HeadlessShell> app_;
    std::shared_ptr<managers::ModelManager> models_;
    std::unique_ptr<managers::TranscriptionManager> manager_;
};

// Runs `bare` and `managed` once per iteration on the same samples and reports both and the
// overhead. The manager takes its buffer by value, as the dictation hands it over; the copy is
// made outside the timed part.
template <typename Bare, typename Managed>
void compare(benchmark::State& state, const std::vector<float>& samples, Bare bare, Managed managed) {
    double bare_s = 0.0, managed_s = 0.0;
    bool bare_first = true;
    auto seconds = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double>(to - from).count();
    };
    for (auto _ : state) {
        std::vector<float> handed_over = samples;
        // Alternating the order keeps warm caches from favouring either call.
        if (bare_first) {
            auto t0 = Clock::now();
            if (!bare(samples)) return;
            auto t1 = Clock::now();
            if (!managed(std::move(handed_over))) return;
            auto t2 = Clock::now();
            bare_s += seconds(t0, t1);
            managed_s += seconds(t1, t2);
        } else {
            auto t0 = Clock::now();
            if (!managed(std::move(handed_over))) return;
            auto t1 = Clock::now();
            if (!bare(samples)) return;
            auto t2 = Clock::now();
            managed_s += seconds(t0, t1);
            bare_s += seconds(t1, t2);
        }
        bare_first = !bare_first;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = 1e3 * bare_s / n;
    state.counters["manager_ms"] = 1e3 * managed_s / n;
    state.counters["overhead_pct"] = 100.0 * (managed_s - bare_s) / bare_s;
}

#if SORVI_WITH_WHISPER
void BM_WhisperManagerOverhead(benchmark::State& state) {
    ManagerHarness harness;
    if (auto loaded = harness.manager().load_model("whisper"); !loaded) {
        state.SkipWithError(loaded.error().c_str());
        return;
    }
    const fs::path model = fixtures() / "whisper" / "ggml-tiny-random.bin";
    // The context parameters the manager loads every Whisper model with.
    whisper_context_params context_params = whisper_context_default_params();
    context_params.use_gpu = true;
    context_params.flash_attn = false;
    context_params.gpu_device = 0;
    context_params.dtw_token_timestamps = false;
    context_params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    context_params.dtw_n_top = -1;
    context_params.dtw_aheads = whisper_aheads{0, nullptr};
    context_params.dtw_mem_size = 1024 * 1024 * 128;
    whisper_context* context = whisper_init_from_file_with_params_no_state(model.c_str(), context_params);
    whisper_state* decoder = context ? whisper_init_state(context) : nullptr;
    if (decoder == nullptr) {
        state.SkipWithError("whisper.cpp could not load the fixture");
        if (context) whisper_free(context);
        return;
    }
    const auto samples = tone(kFiveSeconds);

    compare(
        state, samples,
        [&](const std::vector<float>& samples) {
            whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
            params.beam_search.beam_size = 3;
            params.beam_search.patience = -1.0f;
            params.print_special = params.print_progress = params.print_realtime = params.print_timestamps = false;
            params.language = nullptr;
            params.suppress_blank = params.suppress_nst = true;
            params.no_speech_thold = 0.2f;
            if (whisper_full_with_state(context, decoder, params, samples.data(), static_cast<int>(samples.size())) != 0) {
                state.SkipWithError("whisper_full failed");
                return false;
            }
            std::string text;
            for (int i = 0; i < whisper_full_n_segments_from_state(decoder); ++i)
                text += whisper_full_get_segment_text_from_state(decoder, i);
            benchmark::DoNotOptimize(text);
            return true;
        },
        [&](std::vector<float> samples) {
            auto text = harness.manager().transcribe(std::move(samples));
            if (!text) {
                state.SkipWithError(text.error().c_str());
                return false;
            }
            benchmark::DoNotOptimize(text);
            return true;
        });

    whisper_free_state(decoder);
    whisper_free(context);
}
BENCHMARK(BM_WhisperManagerOverhead)->Unit(benchmark::kMillisecond)->MinTime(5.0);
#endif

void BM_OnnxManagerOverhead(benchmark::State& state) {
    ManagerHarness harness;
    if (auto loaded = harness.manager().load_model("parakeet"); !loaded) {
        state.SkipWithError(loaded.error().c_str());
        return;
    }
    tarsel::ParakeetEngine engine;
    if (auto loaded = engine.load_model(fixtures() / "engines" / "parakeet_bench"); !loaded) {
        state.SkipWithError(loaded.error().message().c_str());
        return;
    }
    const auto samples = tone(kFiveSeconds);

    compare(
        state, samples,
        [&](const std::vector<float>& samples) {
            auto result = engine.transcribe_samples(samples);
            if (!result) {
                state.SkipWithError(result.error().message().c_str());
                return false;
            }
            benchmark::DoNotOptimize(result);
            return true;
        },
        [&](std::vector<float> samples) {
            auto text = harness.manager().transcribe(std::move(samples));
            if (!text) {
                state.SkipWithError(text.error().c_str());
                return false;
            }
            benchmark::DoNotOptimize(text);
            return true;
        });
}
BENCHMARK(BM_OnnxManagerOverhead)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

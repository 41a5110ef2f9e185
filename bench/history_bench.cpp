// What saving one dictation to the history costs: a 10 s recording (160 000 samples) written and
// synced under its final name, the row inserted, the default retention rule (two weeks) applied and
// "history-updated" sent. Each save gets its own second, as dictations do, so the file name is the
// plain one. Target: a median of at most 20 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "managers/history/history_manager.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

using namespace sorvi;

class BenchHistory {
public:
    BenchHistory() {
        dir_ = std::filesystem::temp_directory_path() / ("sorvi-history-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        app_ = std::make_unique<shell::HeadlessShell>(shell::AppConfig{},
                                                      shell::HeadlessDirs{dir_ / "data", dir_ / "logs", dir_ / "res"});
        settings::register_settings_services(*app_, std::make_shared<platform::MemoryCredentialStore>());
        (void)settings::get_settings(*app_);
        auto created = managers::HistoryManager::create(*app_, [this] { return ++now_; });
        if (created) manager_ = *created;
    }
    ~BenchHistory() {
        manager_.reset();
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    managers::HistoryManager* manager() { return manager_.get(); }

private:
    std::filesystem::path dir_;
    std::unique_ptr<shell::HeadlessShell> app_;
    std::shared_ptr<managers::HistoryManager> manager_;
    std::int64_t now_ = 1'700'000'000;
};

// One save per repetition, all into the same history, so the median is that of single saves.
void BM_SaveTranscriptionTenSeconds(benchmark::State& state) {
    static BenchHistory history;
    if (!history.manager()) {
        state.SkipWithError("history manager could not be created");
        return;
    }
    static const std::vector<float> samples = [] {
        std::vector<float> tone(16000 * 10);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.3f * std::sin(static_cast<float>(i) * 2.0f * 3.14159265f * 220.0f / 16000.0f);
        return tone;
    }();
    const std::string text = "Please schedule the review for Thursday at three, and send the notes to the team.";
    for (auto _ : state) {
        auto saved = history.manager()->save_transcription(samples, text, std::nullopt, std::nullopt);
        if (!saved) {
            state.SkipWithError(saved.error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_SaveTranscriptionTenSeconds)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(60)
    ->ReportAggregatesOnly(true);

}  // namespace

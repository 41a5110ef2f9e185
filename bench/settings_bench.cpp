// What reading and writing the settings costs with every provider's API key present. The
// credential store here answers like a local Secret Service would (a round trip per call), so a
// read that went to the store per key would show it at once.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/memory_credential_store.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "store/json_store.hpp"

namespace {

using namespace sorvi;

// The settings calls run against a headless app whose credential store sleeps on every save, read
// and remove, which makes trips to the store visible in the timings. Each benchmark that needs an
// app builds its own BenchApp, which fills in the API keys and writes them before the timed loop
// starts. The write and update benchmarks then change one number per iteration and leave the keys
// alone. Deserializing is measured without an app or a store, as the cost of parsing alone.
class RoundTripCredentialStore : public platform::MemoryCredentialStore {
public:
    Status save(const std::string& id, const std::string& secret) override {
        wait();
        return MemoryCredentialStore::save(id, secret);
    }
    Result<std::optional<std::string>> read(const std::string& id) override {
        wait();
        return MemoryCredentialStore::read(id);
    }
    Status remove(const std::string& id) override {
        wait();
        return MemoryCredentialStore::remove(id);
    }

private:
    // Sleeping takes wall time but hardly any CPU time, so a call to the store shows in the Time
    // column, by at least 300 µs, and barely in the CPU column.
    static void wait() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }
};

class BenchApp {
public:
    BenchApp() {
        // The process id keeps benchmarks running at the same time out of each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("sorvi-settings-bench-" + std::to_string(::getpid()));
        app_ = std::make_unique<shell::HeadlessShell>(shell::AppConfig{},
                                                      shell::HeadlessDirs{dir_ / "data", dir_ / "logs", dir_ / "res"});
        settings::register_settings_services(*app_, std::make_shared<RoundTripCredentialStore>());
        auto s = settings::get_settings(*app_);
        // Fills the entries the settings already list and adds none, so the number of keys follows
        // the provider list. Each key contains its id, so no two are alike.
        for (auto& [id, key] : s.post_process_api_keys) key = "sk-" + id + "-0123456789abcdef0123456789abcdef";
        s.custom_words = {"Kubernetes", "PostgreSQL", "Sorvi", "WebKitGTK", "libsecret"};
        (void)settings::write_settings(*app_, s);
    }
    ~BenchApp() {
        // The app goes before its directory, so it is not still using files there when they are
        // deleted. The library may call a benchmark function several times to settle the iteration
        // count, and the removal gives each call an empty directory.
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    shell::AppHandle& app() { return *app_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<shell::HeadlessShell> app_;
};

void BM_GetSettingsWithKeys(benchmark::State& state) {
    BenchApp bench;
    for (auto _ : state) {
        auto s = settings::get_settings(bench.app());
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_GetSettingsWithKeys)->Unit(benchmark::kMicrosecond);

void BM_WriteSettingsWithKeys(benchmark::State& state) {
    BenchApp bench;
    auto s = settings::get_settings(bench.app());
    std::uint64_t n = 0;
    for (auto _ : state) {
        // A new value each time, so no write repeats the one before it and could be passed over as
        // unchanged.
        s.history_limit = ++n;
        auto st = settings::write_settings(bench.app(), s);
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_WriteSettingsWithKeys)->Unit(benchmark::kMicrosecond);

void BM_UpdateSettings(benchmark::State& state) {
    BenchApp bench;
    for (auto _ : state) {
        // Covers the whole round of reading, changing and writing; the increment makes sure there
        // is a change to store.
        auto st = settings::update_settings(bench.app(), [](settings::AppSettings& s) { ++s.paste_delay_ms; });
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_UpdateSettings)->Unit(benchmark::kMicrosecond);

void BM_DeserializeStoredValue(benchmark::State& state) {
    // Prepared once outside the loop, so turning the defaults into their stored form is not timed.
    const auto value = settings::stored_value(settings::get_default_settings());
    for (auto _ : state) {
        auto r = settings::AppSettings::deserialize(value);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DeserializeStoredValue)->Unit(benchmark::kMicrosecond);

}  // namespace

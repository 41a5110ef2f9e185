// What a model download costs against plain curl: a 256 MiB file served by the loopback test
// server, fetched by `curl -o /dev/null` (the floor: nothing is written), by `curl -o <file>`
// (a user's own download of the same file, on the same file system) and by
// ModelManager::download_model (written to the models folder, progress events and all). Each
// reports MB/s and CPU seconds per MB (curl's from its own usage). The HTTP client hands the
// body over in 16 KiB pieces; written as they come (as curl writing a file does), the file
// system's work per call was most of the cost, so the download gathers them into blocks of up
// to a mebibyte. What is left is the kernel putting the body into the page cache.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "managers/model/model_manager.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/loopback_server.hpp"

extern char** environ;

namespace {

using namespace sorvi;
namespace fs = std::filesystem;

constexpr std::size_t kSize = 256u * 1024 * 1024;
constexpr double kMb = 1024.0 * 1024.0;

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The served file and the server, shared by both benchmarks.
struct Served {
    Served() {
        dir = fs::temp_directory_path() / ("sorvi-download-bench-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "served");
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1024 * 1024 / 8);
        for (auto& v : block) v = rng();
        std::ofstream out(dir / "served" / "ggml-large-v3-turbo.bin", std::ios::binary);
        for (std::size_t written = 0; written < kSize; written += block.size() * 8)
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        out.close();
        server = std::make_unique<testing::LoopbackServer>("files", std::vector<std::string>{"--root", (dir / "served").string()});
    }
    ~Served() {
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::unique_ptr<testing::LoopbackServer> server;
};

Served& served() {
    static Served instance;
    return instance;
}

void report(benchmark::State& state, double cpu_seconds) {
    const double mb = static_cast<double>(kSize) / kMb * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(kSize) * state.iterations());
    state.counters["cpu_s_per_MB"] = cpu_seconds / mb;
}

// curl saving the body to `output` (removed after each run, outside the timing).
void curl_to(benchmark::State& state, const std::string& output) {
    const std::string url = served().server->url("/ggml-large-v3-turbo.bin");
    double cpu = 0;
    for (auto _ : state) {
        const double before = children_cpu_seconds();
        std::vector<std::string> args = {"/usr/bin/curl", "-s", "-o", output, url};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl cannot be started");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        cpu += children_cpu_seconds() - before;
        if (output != "/dev/null") {
            state.PauseTiming();
            fs::remove(output);
            state.ResumeTiming();
        }
    }
    report(state, cpu);
}

// The floor: nothing is written.
void BM_CurlToDevNull(benchmark::State& state) { curl_to(state, "/dev/null"); }

// What a user's own download costs: the body written to a file beside the models, as ours is.
void BM_CurlToFile(benchmark::State& state) { curl_to(state, (served().dir / "curl-download.bin").string()); }

void BM_DownloadModel(benchmark::State& state) {
    Served& s = served();
    const fs::path root = s.dir / "app";
    fs::remove_all(root);
    auto app = std::make_unique<shell::HeadlessShell>(shell::AppConfig{},
                                                      shell::HeadlessDirs{root / "data", root / "logs", root / "res"});
    settings::register_settings_services(*app, std::make_shared<platform::MemoryCredentialStore>());
    managers::ModelManagerOptions options;
    options.download_base_url = s.server->base_url();
    options.transducer_models_present = [] { return false; };
    auto created = managers::ModelManager::create(*app, options);
    if (!created) {
        state.SkipWithError(created.error().c_str());
        return;
    }
    auto manager = *created;
    const fs::path model = manager->models_dir() / "ggml-large-v3-turbo.bin";
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        auto done = manager->download_model("turbo");
        cpu += process_cpu_seconds() - before;
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
        state.PauseTiming();
        fs::remove(model);
        manager->update_download_status();
        state.ResumeTiming();
    }
    report(state, cpu);
    manager.reset();
    app.reset();
    fs::remove_all(root);
}

BENCHMARK(BM_CurlToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);
BENCHMARK(BM_DownloadModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);

}  // namespace

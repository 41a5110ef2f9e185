// What loading a picked audio file costs: a 60 s, 44.1 kHz stereo MP3 (made once with the ffmpeg
// tool) decoded, mixed down and resampled to 16 kHz mono. Target: a median of at most 2% of the
// audio's duration, 1.2 s, on one core.
// And what a file of compressed silence costs in memory: FLAC of 48 kHz silence in frames of
// 65535 samples (1 h in 45 KB, 3 h in 125 KB, 5 h in 204 KB), loaded under the usual four-hour
// limit; peak_mb is the growth of the process's peak resident size over the load. The audio at
// 16 kHz alone is 230 MB for 1 h and 691 MB for 3 h; the 5 h file is refused at the limit.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio_toolkit/audio/audio_file.hpp"

namespace {

constexpr double kSeconds = 60.0;

// The input's folder, removed when the program ends.
struct BenchDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("sorvi-audio-bench-" + std::to_string(::getpid()));
    ~BenchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

BenchDir& bench_dir() {
    static BenchDir dir;
    return dir;
}

const std::filesystem::path& input() {
    static BenchDir& dir = bench_dir();
    static const std::filesystem::path path = [] {
        std::filesystem::create_directories(dir.path);
        const auto out = dir.path / "minute.mp3";
        // Two different tones so the channels do not cancel or repeat trivially.
        const std::string cmd =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'sine=frequency=330:sample_rate=44100:duration=60' "
            "-f lavfi -i 'sine=frequency=520:sample_rate=44100:duration=60' -filter_complex '[0:a][1:a]amerge=inputs=2' "
            "-ac 2 -c:a libmp3lame -b:a 128k '" + out.string() + "' </dev/null >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return std::filesystem::path();
        return out;
    }();
    return path;
}

void BM_LoadAudioFile(benchmark::State& state) {
    if (input().empty()) {
        state.SkipWithError("ffmpeg could not make the input");
        return;
    }
    std::size_t samples = 0;
    for (auto _ : state) {
        auto loaded = sorvi::audio_toolkit::load_audio_file(input());
        if (!loaded) {
            state.SkipWithError(loaded.error().c_str());
            return;
        }
        samples = loaded->size();
        benchmark::DoNotOptimize(loaded->data());
    }
    state.counters["output_samples"] = static_cast<double>(samples);
    state.counters["audio_seconds"] = kSeconds;
}
BENCHMARK(BM_LoadAudioFile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

std::filesystem::path silence_flac(int hours) {
    std::filesystem::create_directories(bench_dir().path);
    const auto out = bench_dir().path / ("silence-" + std::to_string(hours) + "h.flac");
    if (std::filesystem::exists(out)) return out;
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i anullsrc=r=48000:cl=mono -t " +
                            std::to_string(hours * 3600) + " -c:a flac -frame_size 65535 '" + out.string() +
                            "' </dev/null >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return out;
}

// The process's peak resident size in kB ("VmHWM"); writing 5 to clear_refs starts it afresh.
long peak_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_LoadSilenceBomb(benchmark::State& state) {
    const int hours = static_cast<int>(state.range(0));
    const auto file = silence_flac(hours);
    if (file.empty()) {
        state.SkipWithError("ffmpeg could not make the input");
        return;
    }
    double peak_mb = 0;
    std::size_t samples = 0;
    bool refused = false;
    for (auto _ : state) {
        reset_peak();
        const long before = peak_kb();
        auto loaded = sorvi::audio_toolkit::load_audio_file(file);
        peak_mb = static_cast<double>(peak_kb() - before) / 1024.0;
        refused = !loaded;
        samples = loaded ? loaded->size() : 0;
    }
    state.counters["file_kb"] = static_cast<double>(std::filesystem::file_size(file)) / 1024.0;
    state.counters["peak_mb"] = peak_mb;
    state.counters["output_samples"] = static_cast<double>(samples);
    state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(BM_LoadSilenceBomb)->Arg(1)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

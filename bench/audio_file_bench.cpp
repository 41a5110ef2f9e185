// What loading a picked audio file costs: a 60 s, 44.1 kHz stereo MP3 (made once with the ffmpeg
// tool) decoded, mixed down and resampled to 16 kHz mono. Target: a median of at most 2% of the
// audio's duration, 1.2 s, on one core.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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

const std::filesystem::path& input() {
    static BenchDir dir;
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

}  // namespace

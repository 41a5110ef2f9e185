#pragma once
// What the benchmarks share: where the build tree keeps fixtures and resources, synthetic
// audio, and the report of an engine's own time against the time its sessions spent inside
// ONNX Runtime.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace sorvi::bench {

// Benchmarks live in <build>/bench; this is <build>.
inline std::filesystem::path build_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}
inline std::filesystem::path fixtures_dir() { return build_dir() / "fixtures"; }
inline std::filesystem::path engine_fixture(const std::string& name) { return fixtures_dir() / "engines" / name; }
inline std::filesystem::path resources_dir() { return build_dir() / "resources"; }

// A quiet sine: enough signal for every front end, no structure to speed anything up.
inline std::vector<float> tone(std::size_t samples) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) out[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    return out;
}

// Two modulated partials over noise at 16 kHz, with a fixed seed.
inline std::vector<float> speechlike(std::size_t samples) {
    std::mt19937 rng(1234);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        out[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) * std::sin(2.0f * 3.14159265f * 3.0f * t) +
                 0.1f * std::sin(2.0f * 3.14159265f * 1800.0f * t) + noise(rng);
    }
    return out;
}

// Splits the wall time since `started` into the sessions' share (from two session timings
// taken around the loop) and the engine's own, per iteration.
template <typename Timing>
void report_engine_share(benchmark::State& state, const Timing& before, const Timing& after,
                         std::chrono::steady_clock::time_point started) {
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double sessions = std::chrono::duration<double>(after.run_time - before.run_time).count();
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ort_runs"] = static_cast<double>(after.runs - before.runs) / iterations;
    state.counters["ort_ms"] = 1e3 * sessions / iterations;
    state.counters["engine_ms"] = 1e3 * (total - sessions) / iterations;
    state.counters["engine_share_pct"] = 100.0 * (total - sessions) / total;
}

// Time spent per second of audio since `started`, as a percentage of that second.
inline void report_realtime_share(benchmark::State& state, double audio_seconds,
                                  std::chrono::steady_clock::time_point started) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["realtime_pct"] = 100.0 * elapsed / static_cast<double>(state.iterations()) / audio_seconds;
    state.counters["audio_s"] = audio_seconds;
}

}  // namespace sorvi::bench

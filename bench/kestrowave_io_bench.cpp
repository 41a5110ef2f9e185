// Audio conversion of the transducer engine: 60 s of 44.1 kHz stereo to 16 kHz mono, in memory
// and through the streaming factory's temporary file (target: at most 1% of the audio's
// duration), and the long-audio windowing's own work on 10 minutes of audio, window inference
// left out (target: at most 2%). The "share" counter is the run time as a share of the duration.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "kestrowave/asr/chunk_processor.hpp"
#include "kestrowave/audio/audio_converter.hpp"
#include "kestrowave/audio/sample_source.hpp"

namespace {

namespace fs = std::filesystem;
// Sets both the length of the generated audio and the divisor of the share counters, so the two
// stay in agreement.
constexpr double kSeconds = 60.0;
constexpr std::uint32_t kRate = 44100;

// Writes the value in the machine's own byte order, which matches the little-endian WAV format on
// little-endian hosts only.
void put_u32(std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }
void put_u16(std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); }

// A 16-bit stereo WAV of two tones with a little noise, written once per process.
const fs::path& stereo_wav() {
    // The static initialiser runs once, so the benchmarks that read the file share it.
    static const fs::path path = [] {
        const fs::path p = fs::temp_directory_path() / ("kestrowave_io_bench_" + std::to_string(::getpid()) + ".wav");
        // 60 s at 44100 Hz is 2,646,000 frames, or 5,292,000 samples for two channels and
        // 10,584,000 bytes of data.
        const auto frames = static_cast<std::uint32_t>(kSeconds * kRate);
        std::vector<std::int16_t> data(static_cast<std::size_t>(frames) * 2);
        std::uint32_t noise = 12345;
        for (std::uint32_t i = 0; i < frames; ++i) {
            // A linear congruential generator that relies on unsigned wrap-around. The fixed seed
            // makes the file the same on each run.
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(i) / kRate;
            // Takes the upper 16 bits, as the low bits of such a generator repeat quickly, and
            // scales them to between -0.01 and 0.01. The loudest sample is then about 12000 * 1.01
            // = 12120, well within 16 bits.
            const double n = (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 0.02;
            // Left and right are interleaved, at even and odd positions. Their frequencies differ,
            // so the mix to mono has two distinct channels to combine.
            data[2 * i] = static_cast<std::int16_t>(12000 * (std::sin(2 * M_PI * 220 * t) + n));
            data[2 * i + 1] = static_cast<std::int16_t>(12000 * (std::sin(2 * M_PI * 330 * t) + n));
        }
        std::ofstream out(p, std::ios::binary);
        const std::uint32_t bytes = static_cast<std::uint32_t>(data.size() * 2);
        out.write("RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8 is 36, plus the
        // data.
        put_u32(out, 36 + bytes);
        out.write("WAVEfmt ", 8);
        // The format chunk: 16 bytes long, PCM, two channels, the rate, 176400 bytes per second, 4
        // bytes per frame and 16 bits per sample. The last three follow from the 16-bit stereo
        // layout and must change with it.
        put_u32(out, 16);
        put_u16(out, 1);
        put_u16(out, 2);
        put_u32(out, kRate);
        put_u32(out, kRate * 4);
        put_u16(out, 4);
        put_u16(out, 16);
        out.write("data", 4);
        put_u32(out, bytes);
        out.write(reinterpret_cast<const char*>(data.data()), bytes);
        // An atexit handler cannot capture anything, so the path is built a second time. Both
        // expressions have to stay the same or the file is left behind.
        std::atexit([] { fs::remove(fs::temp_directory_path() / ("kestrowave_io_bench_" + std::to_string(::getpid()) + ".wav")); });
        // The stream is closed as the lambda returns, so the data is flushed before a benchmark
        // opens the file.
        return p;
    }();
    return path;
}

void BM_ConvertFileInMemory(benchmark::State& state) {
    // Fetched ahead of the loop so that generating the file is not timed.
    const auto& file = stereo_wav();
    kestrowave::AudioConverter converter;
    for (auto _ : state) {
        auto samples = converter.resampleAudioFile(file);
        if (!samples.ok()) state.SkipWithError(kestrowave::describe(samples.error()).c_str());
        benchmark::DoNotOptimize(samples);
    }
    // The rate flag gives audio seconds per second of run time and the inversion turns that into
    // run time per second of audio. At 0.3 s per conversion the share is 0.3 / 60 = 0.005, or
    // 0.5%.
    state.counters["share"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Wall-clock time is used so that waiting for the file counts, and the share counter is computed
// from the same time.
BENCHMARK(BM_ConvertFileInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ConvertFileToDisk(benchmark::State& state) {
    const auto& file = stereo_wav();
    kestrowave::StreamingAudioSourceFactory factory;
    for (auto _ : state) {
        auto made = factory.makeDiskBackedSource(file, 16000);
        if (!made.ok()) {
            state.SkipWithError(made.error().errorDescription().c_str());
            break;
        }
        benchmark::DoNotOptimize(made->source.sampleCount());
        // Runs inside the timed loop, so clearing up after the source is part of the measured
        // cost.
        made->source.cleanup();
    }
    state.counters["share"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConvertFileToDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The resampler alone on samples already in memory (stereo buffer to mono 16 kHz).
void BM_ResampleStereoBuffer(benchmark::State& state) {
    const auto frames = static_cast<std::uint64_t>(kSeconds * kRate);
    // The channels are stored separately, which is why each is filled through its own pointer
    // below.
    auto buffer = kestrowave::PcmBuffer::make(kestrowave::AudioFormat{kestrowave::CommonFormat::float32, kRate, 2, false}, frames);
    for (std::uint64_t i = 0; i < frames; ++i) {
        buffer->channel(0)[i] = static_cast<float>(std::sin(2 * M_PI * 220 * static_cast<double>(i) / kRate));
        buffer->channel(1)[i] = static_cast<float>(std::sin(2 * M_PI * 330 * static_cast<double>(i) / kRate));
    }
    // The number of valid frames is set apart from the capacity passed to make(), once the samples
    // are in place.
    buffer->setFrameLength(static_cast<std::uint32_t>(frames));
    kestrowave::AudioConverter converter;
    for (auto _ : state) {
        auto samples = converter.resampleBuffer(*buffer);
        benchmark::DoNotOptimize(samples);
    }
    state.counters["share"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResampleStereoBuffer)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Window inference that costs nothing: a token every 4 frames of new audio.
class InstantRecogniser : public kestrowave::WindowRecogniser {
public:
    // Nothing is carried from one window to the next, so beginning and resetting have no work to
    // do.
    void beginDecoderState() override {}
    void resetDecoderState() override {}
    // Tokens depend on the absolute frame number, so two windows covering the same frame give it
    // the same token. With offset 10, valid 8 and ctx 2, frames 12 and 16 yield tokens 12 and 16,
    // timestamps 14 and 18 and a sequence length of 10.
    kestrowave::Result<kestrowave::WindowHypothesis> inferWindow(const std::vector<float>& samples, std::int64_t,
                                                                 std::int64_t valid, std::int64_t ctx, bool,
                                                                 std::int64_t offset) override {
        benchmark::DoNotOptimize(samples.data());
        kestrowave::WindowHypothesis h;
        h.encoderSequenceLength = valid + ctx;
        for (std::int64_t a = offset; a < offset + valid; ++a)
            if (a % 4 == 0) {
                // The four lists grow together, one entry per token, so an index means the same
                // token in each.
                h.ySequence.push_back(a % 8000);
                h.timestamps.push_back(a + ctx);
                h.tokenConfidences.push_back(0.9f);
                h.tokenDurations.push_back(1);
            }
        return h;
    }
    std::string assembleTranscriptText(const std::vector<std::int64_t>& ids) override {
        // One character per token, so the text's length follows the token count at hardly any
        // cost.
        return std::string(ids.size(), 'x');
    }
    std::vector<kestrowave::TokenTiming> buildTokenTimings(const std::vector<std::int64_t>& ids,
                                                           const std::vector<std::int64_t>&, const std::vector<float>&,
                                                           const std::vector<std::int64_t>&) override {
        // The entries are default values; only their number matches the tokens.
        return std::vector<kestrowave::TokenTiming>(ids.size());
    }
    // Has to agree with the rate used to size the audio in BM_WindowingTenMinutes.
    std::int64_t configuredSampleRate() const override { return 16000; }
    const kestrowave::AppLogger& logger() const override { return logger_; }

private:
    // Kept as a member because logger() returns a reference to it.
    kestrowave::AppLogger logger_{"ASR"};
};

void BM_WindowingTenMinutes(benchmark::State& state) {
    constexpr double kWindowedSeconds = 600.0;
    // 600 s at 16 kHz is 9,600,000 samples, 38.4 MB as floats, allocated once before the loop.
    const auto total = static_cast<std::int64_t>(kWindowedSeconds * 16000);
    auto source = std::make_shared<kestrowave::ArrayAudioSampleSource>(std::vector<float>(static_cast<std::size_t>(total), 0.25f));
    kestrowave::ChunkProcessor processor(source, total);
    InstantRecogniser recogniser;
    for (auto _ : state) {
        // The same processor and recogniser serve each iteration, so process() has to start over
        // from the first sample whenever it is called.
        auto result = processor.process(recogniser, std::chrono::steady_clock::now());
        benchmark::DoNotOptimize(result);
    }
    // Uses this benchmark's own 600 s, not kSeconds: a run of 3 s gives 3 / 600 = 0.005.
    state.counters["share"] =
        benchmark::Counter(kWindowedSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WindowingTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

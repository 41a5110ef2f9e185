// ONNX Runtime's official builds start a telemetry client with the first environment: it writes
// "mat-debug-<pid>.log" and ".ses" into the temporary folder and a device id and an event
// database under the cache folder. Each engine family transcribes here in a process of its own
// whose temporary, cache and home folders are fresh (and whose environment says "0" to the
// runtime's switch, as a user's might); afterwards the folders hold exactly what they held.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "audio_toolkit/vad/vad_session.hpp"
#include "kestrowave/asr/asr_manager.hpp"
#include "kestrowave/fixture_models.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "tarsel/engines/gigaam/engine.hpp"
#include "tarsel/engines/moonshine/engine.hpp"
#include "tarsel/engines/moonshine/streaming_engine.hpp"
#include "tarsel/engines/parakeet/engine.hpp"
#include "tarsel/engines/sense_voice/engine.hpp"
#include "tarsel/engine_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tarsel::testing::engine_fixture;
using tarsel::testing::tone;

constexpr const char* kFamilyVariable = "SORVI_TELEMETRY_CHECK_FAMILY";

// One transcription (or, for the voice detector, one frame) per family.
const std::map<std::string, std::function<void()>>& families() {
    static const std::map<std::string, std::function<void()>> table = {
        {"parakeet",
         [] {
             tarsel::ParakeetEngine engine;
             ASSERT_TRUE(engine.load_model(engine_fixture("parakeet")).ok());
             ASSERT_TRUE(engine.transcribe_samples(tone(32000)).ok());
         }},
        {"moonshine",
         [] {
             tarsel::MoonshineEngine engine;
             ASSERT_TRUE(engine.load_model(engine_fixture("moonshine"), {}).ok());
             ASSERT_TRUE(engine.transcribe_samples(tone(32000)).ok());
         }},
        {"moonshine_streaming",
         [] {
             tarsel::MoonshineStreamingEngine engine;
             ASSERT_TRUE(engine.load_model(engine_fixture("moonshine_streaming")).ok());
             ASSERT_TRUE(engine.transcribe_samples(tone(32000)).ok());
         }},
        {"sense_voice",
         [] {
             tarsel::SenseVoiceEngine engine;
             ASSERT_TRUE(engine.load_model(engine_fixture("sense_voice")).ok());
             ASSERT_TRUE(engine.transcribe_samples(tone(32000), {}).ok());
         }},
        {"gigaam",
         [] {
             tarsel::GigaAMEngine engine;
             ASSERT_TRUE(engine.load_model(engine_fixture("gigaam") / "model.onnx").ok());
             ASSERT_TRUE(engine.transcribe_samples(tone(32000)).ok());
         }},
        {"voice_detector",
         [] {
             auto vad = sorvi::audio_toolkit::VadSession::create(SORVI_RESOURCE_DIR "/models/silero_vad_v4.onnx", 16000);
             ASSERT_TRUE(vad.ok()) << vad.error();
             ASSERT_TRUE(vad->compute(tone(512)).ok());
         }},
        {"transducer",
         [] {
             auto models = kestrowave::testing::load_fixture_models("parakeet-tdt-0.6b-v3-coreml");
             ASSERT_TRUE(models) << models.error();
             kestrowave::AsrManager manager;
             ASSERT_TRUE(manager.initialize(models.value()));
             const auto samples = tone(32000);
             auto result = manager.transcribe(std::span<const float>(samples), kestrowave::AudioSource::system);
             ASSERT_TRUE(result) << result.error().description;
         }},
    };
    return table;
}

std::vector<std::string> entries_below(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    return out;
}

// The half that runs in the child process; skipped when the test program runs as usual.
TEST(RuntimeTelemetryChild, TranscribeThroughOneFamily) {
    const char* family = std::getenv(kFamilyVariable);
    if (family == nullptr) GTEST_SKIP() << "started by RuntimeTelemetry.NoEngineFamilyLeavesFilesBehind";
    const auto it = families().find(family);
    ASSERT_NE(it, families().end()) << family;
    it->second();
}

TEST(RuntimeTelemetry, NoEngineFamilyLeavesFilesBehind) {
    for (const auto& entry : families()) {
        const std::string& family = entry.first;
        SCOPED_TRACE(family);
        sorvi::testing::TempDir dir;
        const fs::path tmp = dir / "tmp", cache = dir / "cache", home = dir / "home";
        for (const auto& d : {tmp, cache, home}) fs::create_directories(d);
        const auto output = sorvi::testing::run_program(
            {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=RuntimeTelemetryChild.*"},
            {{kFamilyVariable, family},
             {"TMPDIR", tmp.string()},
             {"XDG_CACHE_HOME", cache.string()},
             {"HOME", home.string()},
             {"ORT_DISABLE_TELEMETRY", "0"}},
            std::chrono::seconds(60));
        ASSERT_TRUE(output) << "the child failed";
        EXPECT_NE(output->find("[  PASSED  ] 1 test"), std::string::npos) << *output;
        EXPECT_EQ(output->find("SKIPPED"), std::string::npos) << *output;
        EXPECT_EQ(entries_below(tmp), std::vector<std::string>{});
        EXPECT_EQ(entries_below(cache), std::vector<std::string>{});
        EXPECT_EQ(entries_below(home), std::vector<std::string>{});
    }
}

}  // namespace

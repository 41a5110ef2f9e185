// The C interface against the fixture repository in a private data folder. Its state is
// process-wide and never torn down, so each scenario relies on running in a process of its own
// (ctest starts every test separately).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "kestrowave/asr/asr_manager.hpp"
#include "kestrowave/bridge.hpp"
#include "kestrowave/kestrowave.h"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
constexpr const char* kNotInitialized = "Kestrowave ASR is not initialized. Call init_kestrowave_asr() first.";

fs::path fixtures() { return fs::path(SORVI_FIXTURE_DIR) / "kestrowave"; }
fs::path clip(const std::string& name) { return fixtures() / "clips" / name; }

class Bridge : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1); }
    fs::path cache() const { return data_.path() / "Kestrowave" / "Models" / "parakeet-tdt-0.6b-v3-coreml"; }
    void install(const std::string& repository = "parakeet-tdt-0.6b-v3-coreml") {
        fs::create_directories(cache().parent_path());
        fs::remove_all(cache());
        fs::copy(fixtures() / repository, cache(), fs::copy_options::recursive);
    }
    sorvi::testing::TempDir data_;
};

struct Record {
    KestrowaveResult* r;
    explicit Record(const char* path) : r(kestrowave_transcribe_file(path)) {}
    ~Record() { free_kestrowave_result(r); }
};

void expect_failure(const KestrowaveResult* r, const std::string& message_start) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->success, 0);
    EXPECT_EQ(r->text, nullptr);
    EXPECT_EQ(r->confidence, 0.0f);
    EXPECT_EQ(r->rtfx, 0.0f);
    ASSERT_NE(r->error, nullptr);
    EXPECT_EQ(std::string(r->error).rfind(message_start, 0), 0u) << r->error;
}

TEST_F(Bridge, NotInitialisedAnswersWithoutCrashing) {
    EXPECT_EQ(is_kestrowave_available(), 0);
    EXPECT_EQ(kestrowave_models_present(), 0);
    expect_failure(Record(clip("hello_world.wav").c_str()).r, kNotInitialized);
    expect_failure(Record(nullptr).r, "No audio file path was given");
    free_kestrowave_result(nullptr);
    auto* empty = static_cast<KestrowaveResult*>(std::calloc(1, sizeof(KestrowaveResult)));
    free_kestrowave_result(empty);
    EXPECT_EQ(kestrowave::isKestrowaveAvailable(), 0);
}

TEST_F(Bridge, FailedInitIsRetriedAndASecondInitLoadsNothing) {
    EXPECT_EQ(init_kestrowave_asr(), 0);
    install();
    EXPECT_EQ(kestrowave_models_present(), 1);
    EXPECT_EQ(init_kestrowave_asr(), 1);
    EXPECT_EQ(is_kestrowave_available(), 1);
    // Ready: the cache is not read again.
    fs::remove_all(cache());
    EXPECT_EQ(kestrowave_models_present(), 0);
    EXPECT_EQ(init_kestrowave_asr(), 1);
    EXPECT_EQ(kestrowave::initKestrowaveAsr(), 1);

    Record r(clip("hello_world.wav").c_str());
    ASSERT_EQ(r.r->success, 1) << r.r->error;
    EXPECT_STREQ(r.r->text, "hello world");
    EXPECT_NEAR(r.r->confidence, 0.9f, 1e-6);
    EXPECT_GT(r.r->rtfx, 0.0f);
    EXPECT_EQ(r.r->error, nullptr);
}

TEST_F(Bridge, BadFilesGiveFailureRecords) {
    install();
    ASSERT_EQ(init_kestrowave_asr(), 1);
    struct Case {
        fs::path path;
        std::string error;
    };
    std::vector<Case> cases{
        {clip("short.wav"), "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
        {clip("empty.wav"), "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
        {clip("rate_8k.wav"), "Failed to create audio converter"},
        {clip("stereo.wav"), "Failed to create audio converter"},
        {clip("long.wav"), kestrowave::kLongAudioNotSupported},
        {clip("not_audio.wav"), "The file \""},
        {clip("missing.wav"), "The audio file \""},
        {data_.path() / "bad\xFF name.wav", "The audio file \""},
    };
    for (const Case& k : cases) expect_failure(Record(k.path.c_str()).r, k.error);
    Record bad((data_.path() / "bad\xFF name.wav").c_str());
    EXPECT_NE(std::string(bad.r->error).find("bad\xEF\xBF\xBD name.wav"), std::string::npos) << bad.r->error;
    // A file whose name is not UTF-8 is still opened by its bytes.
    fs::copy_file(clip("hello_world.wav"), data_.path() / "h\xE9llo.wav");
    Record latin((data_.path() / "h\xE9llo.wav").c_str());
    ASSERT_EQ(latin.r->success, 1) << latin.r->error;
    EXPECT_STREQ(latin.r->text, "hello world");
}

TEST_F(Bridge, SilenceIsAnEmptyTranscriptNotAFailure) {
    install();
    ASSERT_EQ(init_kestrowave_asr(), 1);
    Record r(clip("silence.wav").c_str());
    ASSERT_EQ(r.r->success, 1) << r.r->error;
    ASSERT_NE(r.r->text, nullptr);
    EXPECT_STREQ(r.r->text, "");
    EXPECT_NEAR(r.r->confidence, 0.1f, 1e-6);
}

TEST_F(Bridge, OverlappingTranscriptionsAreSerialised) {
    install();
    ASSERT_EQ(init_kestrowave_asr(), 1);
    std::vector<std::thread> threads;
    std::vector<std::string> texts(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            Record r(clip("hello_world.wav").c_str());
            texts[i] = r.r->text ? r.r->text : std::string("error: ") + r.r->error;
        });
    for (auto& t : threads) t.join();
    for (auto& t : texts) EXPECT_EQ(t, "hello world");
}

TEST_F(Bridge, BrokenModelFilesFailTheLoad) {
    for (const char* repository : {"empty-model", "truncated-model", "foreign-model", "external-outside"}) {
        install(repository);
        EXPECT_EQ(init_kestrowave_asr(), 0) << repository;
        EXPECT_EQ(is_kestrowave_available(), 0);
    }
}

TEST_F(Bridge, WrongInputTypesFailTheTranscriptionNotTheProcess) {
    install("wrong-input-dtype");
    ASSERT_EQ(init_kestrowave_asr(), 1);
    expect_failure(Record(clip("hello_world.wav").c_str()).r, "Model input \"targets\" has unsupported type int64");
}

TEST_F(Bridge, WrongInputNamesFailTheTranscriptionNotTheProcess) {
    install("wrong-input-name");
    ASSERT_EQ(init_kestrowave_asr(), 1);
    expect_failure(Record(clip("hello_world.wav").c_str()).r, "Model input \"frame\" is missing");
}

TEST(BridgeFigures, RtfxIsZeroWithoutAPositiveDuration) {
    EXPECT_EQ(kestrowave::rtfx_figure(1.0, 0.0), 0.0f);
    EXPECT_EQ(kestrowave::rtfx_figure(1.0, -1.0), 0.0f);
    EXPECT_EQ(kestrowave::rtfx_figure(1.0, std::numeric_limits<double>::quiet_NaN()), 0.0f);
    EXPECT_FLOAT_EQ(kestrowave::rtfx_figure(0.5, 2.0), 0.25f);
}

}  // namespace

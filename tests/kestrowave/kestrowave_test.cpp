#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "kestrowave/api.hpp"
#include "kestrowave/kestrowave.h"
#include "support/kestrowave_double.hpp"
#include "support/temp_dir.hpp"

namespace {

using sorvi::testing::KestrowaveDouble;
constexpr const char* kNotInitialized = "Kestrowave ASR is not initialized. Call init_kestrowave_asr() first.";

void expect_not_initialized(const KestrowaveResult* record) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->success, 0);
    EXPECT_EQ(record->text, nullptr);
    EXPECT_EQ(record->confidence, 0.0f);
    EXPECT_EQ(record->rtfx, 0.0f);
    ASSERT_NE(record->error, nullptr);
    EXPECT_STREQ(record->error, kNotInitialized);
}

// ---- the engine linked into this build, with no models in its cache

TEST(LinkedKestrowave, NotReadyWithoutModels) {
    sorvi::testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    EXPECT_EQ(is_kestrowave_available(), 0);
    EXPECT_EQ(init_kestrowave_asr(), 0);
    EXPECT_EQ(init_kestrowave_asr(), 0);
    EXPECT_EQ(is_kestrowave_available(), 0);
}

TEST(LinkedKestrowave, TranscriptionReportsNotInitialized) {
    sorvi::testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    for (const char* path : {"/nonexistent/audio.wav", "", "bad\xFF.wav"}) {
        KestrowaveResult* record = kestrowave_transcribe_file(path);
        expect_not_initialized(record);
        free_kestrowave_result(record);
    }
    free_kestrowave_result(nullptr);
}

TEST(LinkedKestrowave, TableCallsTheCFunctions) {
    sorvi::testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const kestrowave::KestrowaveApi api = kestrowave::linked_api();
    EXPECT_EQ(api.is_kestrowave_available(), 0);
    EXPECT_EQ(api.init_kestrowave_asr(), 0);
    EXPECT_EQ(api.kestrowave_models_present(), 0);
    EXPECT_EQ(kestrowave_models_present(), 0);
    auto record = kestrowave::transcribe_file(api, "/tmp/none.wav");
    expect_not_initialized(record.get());
}

// ---- the scripted double keeps the same contract

TEST(KestrowaveDouble, UnavailableByDefault) {
    KestrowaveDouble engine;
    const auto api = engine.api();
    EXPECT_EQ(api.init_kestrowave_asr(), 0);
    EXPECT_EQ(api.is_kestrowave_available(), 0);
    auto record = kestrowave::transcribe_file(api, "/tmp/a.wav");
    expect_not_initialized(record.get());
    record.reset();
    EXPECT_EQ(engine.init_calls(), 1);
    EXPECT_EQ(engine.transcribe_calls(), 1);
    EXPECT_EQ(engine.outstanding_results(), 0);
    EXPECT_EQ(engine.freed_results(), 1);
    EXPECT_EQ(api.kestrowave_models_present(), 0);
    engine.script_models_present(true);
    EXPECT_EQ(api.kestrowave_models_present(), 1);
}

TEST(KestrowaveDouble, ReadyAfterSuccessfulLoadAndStaysReady) {
    KestrowaveDouble engine;
    engine.script_init({0, 1, 0});
    int hook_runs = 0;
    engine.on_init([&] { ++hook_runs; });
    const auto api = engine.api();
    EXPECT_EQ(api.init_kestrowave_asr(), 0);
    EXPECT_EQ(api.init_kestrowave_asr(), 1);
    EXPECT_EQ(api.init_kestrowave_asr(), 1);  // ready: answers at once
    EXPECT_EQ(hook_runs, 2);
    EXPECT_EQ(api.is_kestrowave_available(), 1);
    EXPECT_TRUE(engine.ready());
}

TEST(KestrowaveDouble, ScriptedTranscriptions) {
    KestrowaveDouble engine;
    engine.script_init({1});
    engine.script_transcriptions({KestrowaveDouble::Reply::transcript("hello world", 0.5f, 0.25f),
                                  KestrowaveDouble::Reply::failure("Invalid audio data"),
                                  KestrowaveDouble::Reply::transcript("")});
    const auto api = engine.api();
    ASSERT_EQ(api.init_kestrowave_asr(), 1);

    KestrowaveResult* first = api.kestrowave_transcribe_file("/tmp/one.wav");
    EXPECT_EQ(first->success, 1);
    EXPECT_STREQ(first->text, "hello world");
    EXPECT_EQ(first->error, nullptr);
    EXPECT_EQ(first->confidence, 0.5f);
    EXPECT_EQ(first->rtfx, 0.25f);

    KestrowaveResult* second = api.kestrowave_transcribe_file("/tmp/two.wav");
    EXPECT_EQ(second->success, 0);
    EXPECT_EQ(second->text, nullptr);
    EXPECT_STREQ(second->error, "Invalid audio data");

    for (int i = 0; i < 2; ++i) {  // the last reply repeats; an empty transcript is still a text
        auto empty = kestrowave::transcribe_file(api, "/tmp/three.wav");
        EXPECT_EQ(empty->success, 1);
        ASSERT_NE(empty->text, nullptr);
        EXPECT_STREQ(empty->text, "");
    }

    EXPECT_EQ(engine.outstanding_results(), 2);
    api.free_kestrowave_result(first);
    api.free_kestrowave_result(second);
    api.free_kestrowave_result(second);  // a second free is caught, not performed
    api.free_kestrowave_result(nullptr);
    EXPECT_EQ(engine.outstanding_results(), 0);
    EXPECT_EQ(engine.invalid_frees(), 1);
    EXPECT_EQ(engine.transcribed_paths(),
              (std::vector<std::string>{"/tmp/one.wav", "/tmp/two.wav", "/tmp/three.wav", "/tmp/three.wav"}));
}

TEST(KestrowaveDouble, HandlerSeesTheFileAndBlockingLoad) {
    KestrowaveDouble engine;
    std::promise<void> release;
    auto released = release.get_future().share();
    engine.on_init([released] { released.wait(); });
    engine.script_init({1});
    engine.on_transcribe([](const std::string& path) { return KestrowaveDouble::Reply::transcript("read " + path); });
    const auto api = engine.api();

    auto load = std::async(std::launch::async, [api] { return api.init_kestrowave_asr(); });
    EXPECT_EQ(load.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(load.get(), 1);

    auto record = kestrowave::transcribe_file(api, "/tmp/x.wav");
    EXPECT_STREQ(record->text, "read /tmp/x.wav");
}

}  // namespace

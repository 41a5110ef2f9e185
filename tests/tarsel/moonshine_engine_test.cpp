/*
 * Runs the Moonshine engine from a model directory to text, using fixture graphs that produce a
 * fixed sentence. A generated tone sets the length of the recording, which decides whether it is
 * accepted and how many tokens may be written, so the shorter runs return a prefix of the
 * sentence. Failure tests either spoil a private copy of the fixture before loading, or load a
 * graph that fails once audio is run. They also pin what the engine holds after each kind of
 * failure.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarsel/engines/moonshine/engine.hpp"

namespace tarsel {
namespace {

using sorvi::testing::LogCapture;
using sorvi::testing::TempDir;
using sorvi::testing::write_file;
using testing::copy_fixture;
using testing::engine_fixture;
using testing::family;
using testing::tone;

constexpr const char* kScripted = "Bonjour le monde caf\xC3\xA9!";

// The variant must match the geometry of the graphs in `dir`, since loading does not check it. A
// failed load is reported through EXPECT, as ASSERT cannot be used in a function that returns a
// value, and the caller still receives the engine.
MoonshineEngine loaded(const std::filesystem::path& dir, MoonshineVariant variant = MoonshineVariant::Base) {
    MoonshineEngine engine;
    auto result = engine.load_model(dir, {variant});
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
    return engine;
}

TEST(MoonshineEngine, TranscribesTheScriptedTextWithoutSegments) {
    auto engine = loaded(engine_fixture("moonshine"));
    auto result = engine.transcribe_samples(tone(32000));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->text, kScripted);
    EXPECT_FALSE(result->segments.has_value());
}

// Both fixtures must give the same sentence, so the choice of inputs may not change the decoding.
TEST(MoonshineEngine, OptionalMaskInputsFollowTheGraphs) {
    // One model declares "attention_mask" and "encoder_attention_mask", the other neither;
    // feeding an undeclared input or leaving out a declared one would fail the run.
    for (const char* name : {"moonshine", "moonshine_no_masks"}) {
        SCOPED_TRACE(name);
        auto engine = loaded(engine_fixture(name));
        auto result = engine.transcribe_samples(tone(32000));
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->text, kScripted);
    }
}

TEST(MoonshineEngine, TinyGeometry) {
    // The six-layer fixture works when the variant says so. The same directory loaded as Base
    // below passes the load and fails in the first transcription.
    auto engine = loaded(engine_fixture("moonshine_tiny"), MoonshineVariant::Tiny);
    auto result = engine.transcribe_samples(tone(32000));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->text, kScripted);

    // Base asks for cache inputs of layers 6 and 7 that a six-layer decoder does not have.
    auto wrong = loaded(engine_fixture("moonshine_tiny"), MoonshineVariant::Base);
    auto failed = wrong.transcribe_samples(tone(32000));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(family(failed.error()).kind(), MoonshineError::Kind::Ort);
    EXPECT_TRUE(failed.error().message().starts_with("ORT error: ")) << failed.error().message();
}

TEST(MoonshineEngine, TokenBudgetCutsTheTextWithoutError) {
    auto engine = loaded(engine_fixture("moonshine"));
    // The budget grows with the duration, so a short recording ends in the middle of the sentence.
    // That counts as success, and the caller gets no sign of the cut except the shorter text.
    auto result = engine.transcribe_samples(tone(8000));  // 0.5 s: three tokens with Base
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->text, "Bonjour le");
}

TEST(MoonshineEngine, DurationLimits) {
    auto engine = loaded(engine_fixture("moonshine"));
    struct Case {
        std::size_t samples;
        const char* text;   // on success
        const char* error;  // on failure
    };
    // Both limits are inclusive at 16000 samples per second: 1600 / 16000 = 0.1 s and 1024000 /
    // 16000 = 64 s pass, one sample less or more fails. 1024001 samples are 64.0000625 s, and the
    // message shows 64.00006 because the value is printed with single precision.
    const Case cases[] = {
        {1599, nullptr, "Audio duration must be between 0.1s and 64s, got 0.0999375s"},
        {1600, "Bon", nullptr},
        {1024000, kScripted, nullptr},
        {1024001, nullptr, "Audio duration must be between 0.1s and 64s, got 64.00006s"},
        {0, nullptr, "Audio duration must be between 0.1s and 64s, got 0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        auto result = engine.transcribe_samples(tone(c.samples));
        // Exactly one of `text` and `error` is set in a case, and a set `error` marks the case as
        // a failure.
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(family(result.error()).kind(), MoonshineError::Kind::AudioDuration);
            EXPECT_EQ(result.error().message(), c.error);
        } else {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(result->text, c.text);
        }
    }
}

TEST(MoonshineEngine, NotLoaded) {
    MoonshineEngine engine;
    auto result = engine.transcribe_samples(tone(16000));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(family(result.error()).kind(), MoonshineError::Kind::ModelNotLoaded);
    EXPECT_EQ(result.error().message(), "Model not loaded");
}

TEST(MoonshineEngine, LoadFailures) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing. The path
        // is const, but the files behind it are changed on disk.
        void (*spoil)(const std::filesystem::path&);
        MoonshineError::Kind kind;
        const char* file;  // the message ends with this file's path, or nullptr
    };
    const Case cases[] = {
        {"missing encoder", [](auto& d) { std::filesystem::remove(d / "encoder_model.onnx"); },
         MoonshineError::Kind::ModelNotFound, "encoder_model.onnx"},
        {"missing decoder", [](auto& d) { std::filesystem::remove(d / "decoder_model_merged.onnx"); },
         MoonshineError::Kind::ModelNotFound, "decoder_model_merged.onnx"},
        {"missing tokenizer", [](auto& d) { std::filesystem::remove(d / "tokenizer.json"); },
         MoonshineError::Kind::TokenizerNotFound, "tokenizer.json"},
        {"truncated encoder", [](auto& d) { testing::truncate_file(d / "encoder_model.onnx"); },
         MoonshineError::Kind::Ort, nullptr},
        {"truncated decoder", [](auto& d) { testing::truncate_file(d / "decoder_model_merged.onnx"); },
         MoonshineError::Kind::Ort, nullptr},
        {"broken tokenizer", [](auto& d) { write_file(d / "tokenizer.json", "{\"model\": "); },
         MoonshineError::Kind::Tokenization, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps the damage away from the shared fixture and from the next
        // case.
        TempDir tmp;
        auto dir = copy_fixture("moonshine", tmp);
        c.spoil(dir);
        MoonshineEngine engine;
        auto result = engine.load_model(dir, {});
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(family(result.error()).kind(), c.kind);
        // The message is compared where the engine writes it and names the path. For damaged files
        // the kind alone is checked. A missing tokenizer has its own prefix as well as its own
        // kind.
        if (c.file) {
            const char* prefix = c.kind == MoonshineError::Kind::TokenizerNotFound ? "Tokenizer file not found: "
                                                                                   : "Model file not found: ";
            EXPECT_EQ(result.error().message(), prefix + (dir / c.file).string());
        }
        EXPECT_FALSE(engine.is_loaded());
    }
}

TEST(MoonshineEngine, BadGraphsFailTranscriptionWithFamilyErrors) {
    struct Case {
        const char* fixture;
        MoonshineError::Kind kind;
        const char* message;  // exact, or the prefix of an ONNX Runtime text
    };
    const Case cases[] = {
        {"moonshine_missing_logits", MoonshineError::Kind::OutputNotFound, "Model output not found: logits"},
        {"moonshine_missing_hidden", MoonshineError::Kind::OutputNotFound, "Model output not found: last_hidden_state"},
        {"moonshine_wrong_input_dtype", MoonshineError::Kind::Ort, "ORT error: "},
        {"moonshine_wrong_input_name", MoonshineError::Kind::Ort, "ORT error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // Loading accepts all four graphs. A missing output or a wrong input comes to light during
        // transcription, and the engine stays loaded afterwards.
        auto engine = loaded(engine_fixture(c.fixture));
        auto result = engine.transcribe_samples(tone(16000));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(family(result.error()).kind(), c.kind);
        EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
        EXPECT_TRUE(engine.is_loaded());
    }
}

TEST(MoonshineEngine, FailedLoadLeavesTheEngineEmpty) {
    auto engine = loaded(engine_fixture("moonshine"));
    TempDir empty;
    // The directory is empty, so the load fails, yet the previous model is dropped and the
    // requested variant is kept: variant() answers Tiny although the engine was loaded as Base
    // before.
    ASSERT_FALSE(engine.load_model(empty.path(), {MoonshineVariant::Tiny}).ok());
    EXPECT_FALSE(engine.is_loaded());
    EXPECT_FALSE(engine.model_path().has_value());
    EXPECT_EQ(engine.variant(), MoonshineVariant::Tiny);
}

TEST(MoonshineEngine, LoadAndTranscribeLogLines) {
    LogCapture logs;
    auto dir = engine_fixture("moonshine");
    auto engine = loaded(dir);
    EXPECT_TRUE(logs.contains("Loading Moonshine encoder from " + (dir / "encoder_model.onnx").string() + "..."));
    EXPECT_TRUE(logs.contains("Loading Moonshine decoder from " + (dir / "decoder_model_merged.onnx").string() + "..."));
    EXPECT_TRUE(logs.contains("Model input: name=use_cache_branch, type=Tensor(bool, [1])"));
    EXPECT_TRUE(logs.contains("Encoder inputs: [\"input_values\", \"attention_mask\"]"));
    auto loaded_line = logs.find("Loaded Moonshine Base model from " + dir.string());
    // The summary line must be written once, under the target that log filters see.
    ASSERT_EQ(loaded_line.size(), 1u);
    EXPECT_EQ(loaded_line[0].target, "tarsel::engines::moonshine::engine");

    ASSERT_TRUE(engine.transcribe_samples(tone(8000)).ok());
    // The budget and the count differ by one: max_length=3 ends with 4 generated tokens. Changing
    // what either number includes breaks these lines.
    EXPECT_TRUE(logs.contains("Transcribing 8000 samples (0.50s), max_length=3"));
    EXPECT_TRUE(logs.contains("Encoder output shape: [1, 4, 8]"));
    EXPECT_TRUE(logs.contains("Generated 4 tokens"));
    ASSERT_TRUE(engine.transcribe_samples(tone(32000)).ok());
    // With 2 s of audio the end token comes before the budget is used up, so this run covers the
    // other way out of the decoding loop.
    EXPECT_TRUE(logs.contains("EOS token reached at position 9"));
    EXPECT_TRUE(logs.contains("Generated 10 tokens"));
}

TEST(MoonshineEngine, DroppingALoadedEngineUnloadsThenDropsTheModel) {
    LogCapture logs;
    { auto engine = loaded(engine_fixture("moonshine")); }
    std::vector<std::string> tail;
    for (auto& r : logs.records())
        if (r.message == "Unloading Moonshine model" || r.message.starts_with("Dropping MoonshineModel"))
            tail.push_back(r.message);
    // The engine announces the unload first and the model reports its own end after it. Comparing
    // the whole list also rejects a doubled line.
    EXPECT_EQ(tail, (std::vector<std::string>{"Unloading Moonshine model", "Dropping MoonshineModel (Base)"}));
}

TEST(MoonshineEngine, UnloadingAnEmptyEngineLogsNothing) {
    MoonshineEngine engine;
    LogCapture logs;
    engine.unload_model();
    // This is checked before the load below, which writes lines of its own. The load then shows
    // that unloading an empty engine leaves it usable.
    EXPECT_TRUE(logs.records().empty());
    ASSERT_TRUE(engine.load_model(engine_fixture("moonshine"), {}).ok());
    EXPECT_TRUE(engine.is_loaded());
}

}  // namespace
}  // namespace tarsel

/*
 * Runs the whole Parakeet engine on small fixture models: load, transcribe, unload, and the errors
 * and log lines on the way. A model directory holds a preprocessor, an encoder, a joint decoder
 * and vocab.txt, and most tests get a ready engine from loaded(). Tests that alter files first
 * copy the fixture into a temporary directory, so the shared one stays intact. Failures show up in
 * two forms, an error in the returned result or a thrown InvariantViolation, and captured log
 * lines reveal choices the result does not show, such as which model file was picked.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarsel/engines/parakeet/engine.hpp"
#include "tarsel/invariant.hpp"

namespace tarsel {
namespace {

using sorvi::testing::LogCapture;
using sorvi::testing::TempDir;
using sorvi::testing::write_file;
using testing::copy_fixture;
using testing::engine_fixture;
using testing::family;
using testing::tone;

// Seconds per encoder frame. Token times are whole multiples of it, so the expected times below
// read as frame numbers.
constexpr float kFrame = 0.08f;

// A failed load is recorded but does not stop the caller, which then gets an engine without a
// model. For fixtures with bad graphs this also proves that the load itself succeeds and the fault
// appears only on transcription.
ParakeetEngine loaded(const std::filesystem::path& dir) {
    ParakeetEngine engine;
    auto loaded = engine.load_model(dir);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message());
    return engine;
}

TEST(ParakeetEngine, TranscribesTheScriptedTextWithSentenceTimes) {
    auto engine = loaded(engine_fixture("parakeet"));
    auto result = engine.transcribe_samples(tone(16000));
    // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not
    // called on a successful result.
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->text, "Hello, world. How are you? I'm fine!");
    ASSERT_TRUE(result->segments.has_value());
    const auto& segments = *result->segments;
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].text, "Hello, world.");
    EXPECT_FLOAT_EQ(segments[0].start, 0 * kFrame);
    EXPECT_FLOAT_EQ(segments[0].end, 5 * kFrame);  // the lone space token at frame 5 closes "."
    EXPECT_EQ(segments[1].text, "How are you?");
    EXPECT_FLOAT_EQ(segments[1].start, 6 * kFrame);
    EXPECT_FLOAT_EQ(segments[1].end, 10 * kFrame);
    EXPECT_EQ(segments[2].text, "I'm fine!");
    EXPECT_FLOAT_EQ(segments[2].start, 10 * kFrame);
    // The last token starts at frame 12 and has no successor, so it gets the fixed 0.05 s, which
    // makes 0.96 + 0.05 = 1.01 s.
    EXPECT_FLOAT_EQ(segments[2].end, 12 * kFrame + 0.05f);
}

// Only the first part of the logits, as long as the vocabulary, may take part in the choice of a
// token. A search over the full row would pick an index past the last vocabulary entry at each
// step.
TEST(ParakeetEngine, DurationLogitsAreIgnoredAndPlainJointsWorkAlike) {
    // The TDT fixture's duration logits outscore every token; the plain one has none.
    for (const char* name : {"parakeet", "parakeet_plain_logits"}) {
        SCOPED_TRACE(name);
        auto engine = loaded(engine_fixture(name));
        auto result = engine.transcribe_samples(tone(16000));
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->text, "Hello, world. How are you? I'm fine!");
    }
}

// A frame yields at most ten symbols before decoding moves on, which keeps a model that never
// predicts blank from looping forever on one frame. The symbol that did not fit is not lost: it
// comes out on the following frame with that frame's time.
TEST(ParakeetEngine, TheEleventhSymbolOnAFrameMovesToTheNextFrame) {
    auto engine = loaded(engine_fixture("parakeet_burst"));
    auto result = engine.transcribe_samples(tone(16000));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->text, "Hello,,,,,,,,,. I");
    ASSERT_TRUE(result->segments.has_value());
    ASSERT_EQ(result->segments->size(), 2u);
    const auto& first = (*result->segments)[0];
    EXPECT_EQ(first.text, "Hello,,,,,,,,,.");
    EXPECT_FLOAT_EQ(first.start, 1 * kFrame);
    EXPECT_FLOAT_EQ(first.end, 2 * kFrame);  // "." was pushed to frame 2
    const auto& second = (*result->segments)[1];
    EXPECT_EQ(second.text, "I");
    // "." and "I" both start on frame 2, so the first sentence's end equals the second's start.
    EXPECT_FLOAT_EQ(second.start, 2 * kFrame);
}

// No audio is a success, not an error. The segments are present but empty, which differs from a
// result that has no segments at all.
TEST(ParakeetEngine, EmptyBufferGivesEmptyText) {
    auto engine = loaded(engine_fixture("parakeet"));
    auto result = engine.transcribe_samples({});
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->text, "");
    ASSERT_TRUE(result->segments.has_value());
    EXPECT_TRUE(result->segments->empty());
}

TEST(ParakeetEngine, NotLoadedFailsWithPlainText) {
    ParakeetEngine engine;
    auto result = engine.transcribe_samples(tone(1600));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Model not loaded. Call load_model() first.");
    // This error belongs to the engine layer and carries no ParakeetError, so code that calls
    // family() has to allow for null.
    EXPECT_EQ(result.error().family(), nullptr);
    EXPECT_FALSE(engine.is_loaded());
}

TEST(ParakeetEngine, LoadLogsFilesInputsAndVocabulary) {
    // The capture must exist before the engine is loaded, or the lines checked below would be
    // missed.
    LogCapture logs;
    auto dir = engine_fixture("parakeet");
    auto engine = loaded(dir);
    EXPECT_EQ(engine.model_path(), dir);
    // The fallback notice is expected for the encoder and the decoder only. The preprocessor logs
    // a plain "Loading model" line, since no 8-bit file is sought for it.
    EXPECT_TRUE(logs.contains("Quantized model not found, loading regular model from " +
                              (dir / "encoder-model.onnx").string() + "..."));
    EXPECT_TRUE(logs.contains("Quantized model not found, loading regular model from " +
                              (dir / "decoder_joint-model.onnx").string() + "..."));
    EXPECT_TRUE(logs.contains("Loading model from " + (dir / "nemo128.onnx").string() + "..."));
    EXPECT_TRUE(logs.contains("Model 'encoder-model' input: name=audio_signal, type=Tensor(float32, [batch, 128, frames])"));
    EXPECT_TRUE(logs.contains("Model 'decoder_joint-model' input: name=input_states_1, type=Tensor(float32, [2, batch, 8])"));
    EXPECT_TRUE(logs.contains("Model 'nemo128' input: name=waveforms_lens, type=Tensor(int64, [batch])"));
    // The highest id is the blank's, 17, so the table has 17 + 1 = 18 entries.
    auto vocab = logs.find("Loaded vocabulary with 18 tokens, blank_idx=17");
    ASSERT_EQ(vocab.size(), 1u);
    EXPECT_EQ(vocab[0].target, "tarsel::engines::parakeet::model");
    EXPECT_EQ(vocab[0].level, sorvi::log::Level::Info);
}

// Both versions of each file exist at once, so this shows a real preference and not a fallback for
// a missing file.
TEST(ParakeetEngine, PrefersTheEightBitEncoderAndDecoder) {
    TempDir tmp;
    auto dir = copy_fixture("parakeet", tmp);
    // The plain files are broken: only the 8-bit ones can load.
    std::filesystem::rename(dir / "encoder-model.onnx", dir / "encoder-model.int8.onnx");
    std::filesystem::rename(dir / "decoder_joint-model.onnx", dir / "decoder_joint-model.int8.onnx");
    // The broken files must be written after the renames; done earlier, they would overwrite the
    // good graphs that are about to become the 8-bit ones.
    write_file(dir / "encoder-model.onnx", "not a model");
    write_file(dir / "decoder_joint-model.onnx", "not a model");
    // The preprocessor never has an 8-bit variant: a broken one is not even looked at.
    write_file(dir / "nemo128.int8.onnx", "not a model");

    LogCapture logs;
    auto engine = loaded(dir);
    EXPECT_TRUE(logs.contains("Loading quantized model from " + (dir / "encoder-model.int8.onnx").string() + "..."));
    EXPECT_TRUE(logs.contains("Loading quantized model from " + (dir / "decoder_joint-model.int8.onnx").string() + "..."));
    EXPECT_TRUE(logs.contains("Loading model from " + (dir / "nemo128.onnx").string() + "..."));
    // The right transcript confirms what the log says, because the broken plain files could not
    // have produced it.
    auto result = engine.transcribe_samples(tone(16000));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->text, "Hello, world. How are you? I'm fine!");
}

// message() stays short and the same for each kind, and the cause is found in detail(). Bad
// vocabulary content is reported as Io, just like a file that cannot be read, so callers can tell
// the two apart only by the detail.
TEST(ParakeetEngine, LoadFailuresAreFamilyErrors) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*spoil)(const std::filesystem::path&);
        ParakeetError::Kind kind;
        const char* message;
        const char* detail;  // part of the cause's text, or nullptr
    };
    const Case cases[] = {
        {"missing encoder", [](auto& d) { std::filesystem::remove(d / "encoder-model.onnx"); },
         ParakeetError::Kind::Ort, "ORT error", nullptr},
        {"missing preprocessor", [](auto& d) { std::filesystem::remove(d / "nemo128.onnx"); },
         ParakeetError::Kind::Ort, "ORT error", nullptr},
        {"truncated encoder", [](auto& d) { testing::truncate_file(d / "encoder-model.onnx"); },
         ParakeetError::Kind::Ort, "ORT error", nullptr},
        {"truncated decoder-joint", [](auto& d) { testing::truncate_file(d / "decoder_joint-model.onnx"); },
         ParakeetError::Kind::Ort, "ORT error", nullptr},
        {"garbage preprocessor", [](auto& d) { write_file(d / "nemo128.onnx", "garbage"); },
         ParakeetError::Kind::Ort, "ORT error", nullptr},
        {"missing vocabulary", [](auto& d) { std::filesystem::remove(d / "vocab.txt"); },
         ParakeetError::Kind::Io, "I/O error", "No such file or directory"},
        {"vocabulary without blank", [](auto& d) { write_file(d / "vocab.txt", "a 0\nb 1\n"); },
         ParakeetError::Kind::Io, "I/O error", "Missing <blk> token in vocabulary"},
        {"vocabulary not UTF-8", [](auto& d) { write_file(d / "vocab.txt", "\xFF\xFE 0\n<blk> 1\n"); },
         ParakeetError::Kind::Io, "I/O error", "UTF-8"},
        {"vocabulary is a directory",
         [](auto& d) {
             // The file has to go first, since a directory cannot be created under a name that is
             // in use.
             std::filesystem::remove(d / "vocab.txt");
             std::filesystem::create_directory(d / "vocab.txt");
         },
         ParakeetError::Kind::Io, "I/O error", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils its own fresh copy, so damage from one row cannot cause the failure
        // expected in the next.
        TempDir tmp;
        auto dir = copy_fixture("parakeet", tmp);
        c.spoil(dir);
        ParakeetEngine engine;
        auto result = engine.load_model(dir);
        ASSERT_FALSE(result.ok());
        auto& error = family(result.error());
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(result.error().message(), c.message);
        if (c.detail) {
            EXPECT_NE(error.detail().find(c.detail), std::string::npos) << error.detail();
        }
        // After a failed first load the engine looks as if it had never been used: no model and no
        // path.
        EXPECT_FALSE(engine.is_loaded());
        EXPECT_FALSE(engine.model_path().has_value());
    }
}

// These graphs load without complaint, because input names, types and shapes are checked only when
// a transcription needs them. The "not found" and tensor shape kinds name the culprit in the
// message itself, while Ort and Shape keep theirs in the detail.
TEST(ParakeetEngine, BadGraphsFailTranscriptionWithFamilyErrors) {
    struct Case {
        const char* fixture;
        ParakeetError::Kind kind;
        const char* message;
        const char* detail;  // part of ONNX Runtime's text, or nullptr
    };
    const Case cases[] = {
        {"parakeet_wrong_input_name", ParakeetError::Kind::Ort, "ORT error", "waveforms"},
        {"parakeet_wrong_input_dtype", ParakeetError::Kind::Ort, "ORT error", nullptr},
        {"parakeet_wrong_output_dtype", ParakeetError::Kind::Ort, "ORT error", "float64"},
        {"parakeet_missing_output", ParakeetError::Kind::OutputNotFound, "Model output not found: outputs", nullptr},
        {"parakeet_missing_state", ParakeetError::Kind::InputNotFound, "Model input not found: input_states_2", nullptr},
        {"parakeet_symbolic_state", ParakeetError::Kind::TensorShape,
         "Failed to get tensor shape for input: input_states_1", nullptr},
        {"parakeet_rank2_encoder", ParakeetError::Kind::Shape, "Tensor shape error", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto engine = loaded(engine_fixture(c.fixture));
        auto result = engine.transcribe_samples(tone(16000));
        ASSERT_FALSE(result.ok());
        auto& error = family(result.error());
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(result.error().message(), c.message);
        if (c.detail) {
            EXPECT_NE(error.detail().find(c.detail), std::string::npos) << error.detail();
        }
        EXPECT_TRUE(engine.is_loaded());  // a failed transcription keeps the model
    }
}

// These two do not come back as an error result: a caller that checks only ok() will not catch
// them and must handle the exception.
TEST(ParakeetEngine, BrokenInvariantsThrowTheInvariantException) {
    // Encoded lengths past the encoder's frames, and decoder states of two dimensions.
    for (const char* name : {"parakeet_bad_lengths", "parakeet_rank2_state"}) {
        SCOPED_TRACE(name);
        auto engine = loaded(engine_fixture(name));
        EXPECT_THROW((void)engine.transcribe_samples(tone(16000)), InvariantViolation);
    }
}

// The new model has to be built completely before it replaces the old one. If the old one were
// released first, a bad directory would leave the engine with nothing to run.
TEST(ParakeetEngine, FailedLoadKeepsThePreviousModel) {
    auto dir = engine_fixture("parakeet");
    auto engine = loaded(dir);
    TempDir empty;
    ASSERT_FALSE(engine.load_model(empty.path()).ok());
    EXPECT_TRUE(engine.is_loaded());
    // The path stays with the model in use and does not change to the directory that failed.
    EXPECT_EQ(engine.model_path(), dir);
    EXPECT_TRUE(engine.transcribe_samples(tone(16000)).ok());
}

TEST(ParakeetEngine, UnloadDropsTheModelOnceAndAllowsAReload) {
    auto engine = loaded(engine_fixture("parakeet"));
    {
        // Each unload gets a capture of its own, so the record counts cover that one call and not
        // the load before it.
        LogCapture logs;
        engine.unload_model();
        auto drop = logs.find("Dropping ParakeetModel with 18 vocab tokens");
        ASSERT_EQ(drop.size(), 1u);
        EXPECT_EQ(drop[0].level, sorvi::log::Level::Debug);
        EXPECT_EQ(logs.records().size(), 1u);  // no line of the engine's own
    }
    EXPECT_FALSE(engine.is_loaded());
    EXPECT_FALSE(engine.model_path().has_value());
    {
        LogCapture logs;
        // A second unload does nothing and logs nothing, so callers need not check is_loaded()
        // first.
        engine.unload_model();
        EXPECT_TRUE(logs.records().empty());
    }
    ASSERT_TRUE(engine.load_model(engine_fixture("parakeet")).ok());
    EXPECT_TRUE(engine.transcribe_samples(tone(16000)).ok());
}

TEST(ParakeetEngine, ReplacingAModelDropsTheOldOne) {
    auto engine = loaded(engine_fixture("parakeet"));
    // Capturing starts after the first load, so the drop line can only come from the replacement.
    LogCapture logs;
    ASSERT_TRUE(engine.load_model(engine_fixture("parakeet_burst")).ok());
    EXPECT_TRUE(logs.contains("Dropping ParakeetModel with 18 vocab tokens"));
    // The drop line alone does not show which model is now active; the burst fixture's text does.
    EXPECT_EQ(engine.transcribe_samples(tone(16000))->text, "Hello,,,,,,,,,. I");
}

TEST(ParakeetEngine, TraceLinesNameTheTdtSplit) {
    auto engine = loaded(engine_fixture("parakeet"));
    LogCapture logs;
    ASSERT_TRUE(engine.transcribe_samples(tone(16000)).ok());
    EXPECT_TRUE(logs.contains("Running preprocessor inference..."));
    EXPECT_TRUE(logs.contains("Running encoder inference..."));
    EXPECT_TRUE(logs.contains("Running decoder inference..."));
    // The last dimension, 23, is larger than the vocabulary's 18, and that surplus of 5 is what
    // marks the model as TDT. The first 18 values score tokens, blank included, and the other 5
    // belong to the duration part.
    EXPECT_TRUE(logs.contains("Logits shape: [1, 1, 1, 23], vocab_size: 18"));
    EXPECT_TRUE(logs.contains("TDT model detected: splitting 23 logits into vocab(18) + duration"));
}

// For an Io error message() is just "I/O error", so the debug form is the one that shows variant
// and cause together.
TEST(ParakeetError, DebugFormNamesTheVariant) {
    EXPECT_EQ(ParakeetError::input_not_found("x").debug(), "InputNotFound(\"x\")");
    EXPECT_EQ(ParakeetError::io("Missing <blk> token in vocabulary").debug(),
              "Io(\"Missing <blk> token in vocabulary\")");
}

}  // namespace
}  // namespace tarsel

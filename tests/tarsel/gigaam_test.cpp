/*
 * Checks the GigaAM engine on two levels. The decoder is called directly with hand-made score rows
 * in which the test picks the winning class of a frame, so the text rules are checked without a
 * graph. The engine tests load fixture graphs, feed them a generated tone and compare the text,
 * the error kind, the number of session runs or the log lines. The expected text is a fixed
 * script, shared by the decoder case and the engine case.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "engine_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarsel/engines/gigaam/engine.hpp"
#include "tarsel/engines/gigaam/model.hpp"

namespace tarsel {
namespace {

using sorvi::testing::LogCapture;
using sorvi::testing::TempDir;
using sorvi::testing::write_file;
using testing::engine_fixture;
using testing::family;
using testing::tone;

constexpr std::size_t kClasses = 257;  // the vocabulary and the blank
// The blank is the last class, right after the table's ids 0 to 255.
constexpr std::size_t kBlank = 256;
constexpr const char* kScripted = "\xD0\x9D\xD1\x83, \xD1\x87\xD1\x82\xD0\xBE? \xD1\x82\xD0\xB0\xD0\xBA "
                                  "\xD1\x82\xD0\xB0\xD0\xBA.";  // "Ну, что? так так."

std::filesystem::path model_file(const char* name = "model.onnx") { return engine_fixture("gigaam") / name; }

// EXPECT is used because the ASSERT macros return void and cannot stand in a function with a
// result. A failed load is reported here, but the caller still gets an engine back and goes on
// with it.
GigaAMEngine loaded(const std::filesystem::path& file = model_file()) {
    GigaAMEngine engine;
    auto result = engine.load_model(file);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
    return engine;
}

// Log-probabilities whose best id per frame is `ids[t]`.
std::vector<float> frames_of(const std::vector<std::size_t>& ids, std::size_t classes = kClasses) {
    // The rows lie end to end, one per frame. For ids {4, 256} and 257 classes there are 514
    // values, and the zeros land at 4 and at 257 + 256 = 513. An id must be below `classes`, or it
    // would mark a later row or write past the buffer.
    std::vector<float> scores(ids.size() * classes, -5.0f);
    for (std::size_t t = 0; t < ids.size(); ++t) scores[t * classes + ids[t]] = 0.0f;
    return scores;
}

std::string decode(const std::vector<std::size_t>& ids, std::size_t classes = kClasses) {
    return GigaAMModel::ctc_decode(frames_of(ids, classes), ids.size(), classes);
}

TEST(GigaAMVocabulary, TableAndLookAlikeLetters) {
    const auto& vocab = gigaam_vocabulary();
    EXPECT_EQ(vocab[0], "<unk>");
    EXPECT_EQ(vocab[1], "\xE2\x96\x81");
    EXPECT_EQ(vocab[3], "\xD0\xB5");  // Cyrillic е
    EXPECT_EQ(vocab[99], "e");         // Latin e
    EXPECT_EQ(vocab[129], "\xE2\x96\x81\xD0\x92\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\xD0\xB8");  // ▁Включи
    EXPECT_EQ(vocab[224], "\"");
    EXPECT_EQ(vocab[231], "\xE2\x82\xBD");  // ₽
    EXPECT_EQ(vocab[255], "\xC2\xAB");      // «
    // The ids whose entry is one ASCII letter. A Cyrillic look-alike such as id 3 is two UTF-8
    // bytes, so swapping it for its Latin twin looks the same on screen but fails here.
    const std::set<std::size_t> latin = {99,  100, 116, 118, 137, 140, 148, 150, 153, 172, 175, 176, 180, 182,
                                         183, 184, 190, 191, 193, 194, 196, 197, 199, 202, 203, 205, 209, 210,
                                         213, 215, 216, 217, 218, 219, 220, 222, 225, 226, 228, 229, 230, 232,
                                         233, 234, 235, 237, 238, 240, 241, 246, 248, 249};
    // The loop starts at 2 because "<unk>" at id 0 contains ASCII letters without being a single
    // letter, which would fail the second check.
    for (std::size_t id = 2; id < vocab.size(); ++id) {
        // UTF-8 bytes can be negative as plain char, and isalpha is undefined for such values,
        // hence the cast.
        const bool ascii_letter = vocab[id].size() == 1 && std::isalpha(static_cast<unsigned char>(vocab[id][0]));
        EXPECT_EQ(ascii_letter, latin.count(id) == 1) << id;
        if (!latin.count(id)) {
            for (char c : vocab[id]) EXPECT_FALSE(std::isalpha(static_cast<unsigned char>(c))) << id;
        }
    }
}

// Repeats collapse before blanks are dropped: in the scripted row 7, 7 gives one comma, while 141,
// blank, 141 gives the word twice.
TEST(GigaAMModel, CtcDecodeRules) {
    struct Case {
        const char* name;
        std::vector<std::size_t> ids;
        std::string text;
    };
    const Case cases[] = {
        {"scripted", {159, kBlank, 7, 7, 93, 46, 0, 141, kBlank, 141, 2}, kScripted},
        {"a first word has no leading space", {134, 141}, "\xD0\xBF\xD1\x80\xD0\xB8 \xD1\x82\xD0\xB0\xD0\xBA"},
        {"repeats collapse", {4, 4, 4}, "\xD0\xB0"},
        {"a repeat across a blank is kept", {4, kBlank, 4}, "\xD0\xB0\xD0\xB0"},
        {"a repeat across another id is kept", {4, 7, 4}, "\xD0\xB0,\xD0\xB0"},
        {"<unk> gives nothing", {0, 4, 0}, "\xD0\xB0"},
        {"a lone marker adds a space, trimmed at the ends", {1, 4, 1, 4, 1}, "\xD0\xB0 \xD0\xB0"},
        {"blanks only", {kBlank, kBlank}, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.ids), c.text);
    }
    // Ids past the table give nothing, whatever the model's class count.
    EXPECT_EQ(decode({300, 4, 256, 299}, 301), "\xD0\xB0");
}

// All four results fit a search that starts at id 0 with -inf and moves on a strict "greater
// than": a tie keeps the earlier id, a comparison with NaN is false, and a row without a winner
// stays at id 0, which has no text.
TEST(GigaAMModel, CtcDecodeBestIdChoice) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto one_frame = [](std::vector<float> row) { return GigaAMModel::ctc_decode(row, 1, row.size()); };
    EXPECT_EQ(one_frame({0.0f, 0.0f, 0.0f, 1.0f, 1.0f}), "\xD0\xB5");  // ties: the lowest id (3)
    EXPECT_EQ(one_frame({nan, nan, nan, -1.0f, nan}), "\xD0\xB5");     // NaN never wins
    EXPECT_EQ(one_frame({-inf, -inf, -inf, -inf}), "");               // nothing above -inf: id 0
    EXPECT_EQ(one_frame({nan, nan, nan, nan}), "");
}

TEST(GigaAMEngine, TranscribesTheScriptWithoutSegments) {
    auto engine = loaded();
    auto result = engine.transcribe_samples(tone(16000));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->text, kScripted);
    // The optional stays unset, which is not the same as an empty list of segments.
    EXPECT_FALSE(result->segments.has_value());
}

TEST(GigaAMEngine, ShortAudio) {
    auto engine = loaded();
    struct Case {
        std::size_t samples;
        const char* text;
        bool runs;
    };
    const char* first_word = "\xD0\x9D\xD1\x83";  // "Ну"
    // 320 samples is the shortest input that reaches the graph. One sample less is still a
    // success, with an empty text and no session run.
    const Case cases[] = {{0, "", false}, {319, "", false}, {320, first_word, true}, {480, first_word, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        // One engine serves all the cases and its run count keeps growing, so the difference is
        // compared.
        const auto before = engine.session_timing().runs;
        auto result = engine.transcribe_samples(tone(c.samples));
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->text, c.text);
        EXPECT_EQ(engine.session_timing().runs - before, c.runs ? 1u : 0u);
    }
}

TEST(GigaAMEngine, Failures) {
    {
        GigaAMEngine engine;
        auto result = engine.transcribe_samples(tone(16000));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(family(result.error()).kind(), GigaAMError::Kind::ModelNotLoaded);
        EXPECT_EQ(result.error().message(), "Model not loaded");
    }
    TempDir tmp;
    {
        GigaAMEngine engine;
        auto result = engine.load_model(tmp / "absent.onnx");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Model file not found: " + (tmp / "absent.onnx").string());
    }
    std::filesystem::copy_file(model_file(), tmp / "truncated.onnx");
    testing::truncate_file(tmp / "truncated.onnx");
    write_file(tmp / "empty.onnx", "");
    // These three paths exist, the last one as a directory, so they get past the "not found"
    // answer and fail with an ONNX Runtime error instead.
    for (auto path : {tmp / "truncated.onnx", tmp / "empty.onnx", tmp.path()}) {
        SCOPED_TRACE(path.string());
        GigaAMEngine engine;
        auto result = engine.load_model(path);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(family(result.error()).kind(), GigaAMError::Kind::Ort);
        EXPECT_TRUE(result.error().message().starts_with("ORT error: ")) << result.error().message();
        EXPECT_FALSE(engine.is_loaded());
    }

    struct Case {
        const char* file;
        GigaAMError::Kind kind;
        const char* message;  // exact, or the prefix of an ONNX Runtime text
    };
    const Case cases[] = {
        {"rank2_output.onnx", GigaAMError::Kind::Shape,
         "Tensor shape error: expected log-probabilities of shape [1, frames, classes], got [25, 257]"},
        {"int64_output.onnx", GigaAMError::Kind::Ort, "ORT error: "},
        {"wrong_input_name.onnx", GigaAMError::Kind::Ort, "ORT error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // These graphs load without an error; the mismatch shows when a recording is run. A
        // failure at load would already be reported by loaded().
        auto engine = loaded(model_file(c.file));
        auto result = engine.transcribe_samples(tone(16000));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(family(result.error()).kind(), c.kind);
        EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
        // A failed run keeps the model, unlike a failed load.
        EXPECT_TRUE(engine.is_loaded());
    }
}

TEST(GigaAMEngine, FailedLoadLeavesTheEngineEmpty) {
    auto engine = loaded();
    TempDir tmp;
    // The old model is gone even though the new path does not exist, so a caller cannot fall back
    // on it.
    ASSERT_FALSE(engine.load_model(tmp / "absent.onnx").ok());
    EXPECT_FALSE(engine.is_loaded());
    EXPECT_FALSE(engine.model_path().has_value());
}

TEST(GigaAMEngine, LogLines) {
    LogCapture logs;
    const auto file = model_file();
    {
        auto engine = loaded(file);
        EXPECT_TRUE(logs.contains("Loading GigaAM model from " + file.string() + "..."));
        EXPECT_TRUE(logs.contains("Model input: name=features, type=Tensor(float32, [B, 64, T])"));
        EXPECT_TRUE(logs.contains("Model input: name=feature_lengths, type=Tensor(int64, [B])"));
        EXPECT_TRUE(logs.contains("Model output: name=log_probs, type=Tensor(float32, ["));
        auto loaded_line = logs.find("Loaded GigaAM model from " + file.string());
        ASSERT_EQ(loaded_line.size(), 1u);
        EXPECT_EQ(loaded_line[0].target, "tarsel::engines::gigaam::engine");

        ASSERT_TRUE(engine.transcribe_samples(tone(16000)).ok());
        EXPECT_TRUE(logs.contains("Transcribing 16000 samples (1s)"));
        // 99 columns fit windows of 320 samples moved by 160: (16000 - 320) / 160 + 1 = 99. The
        // graph turns them into the 25 frames of the next line.
        EXPECT_TRUE(logs.contains("Mel spectrogram shape: [64, 99]"));
        EXPECT_TRUE(logs.contains("Log probs shape: [1, 25, 257]"));
    }
    // The engine was destroyed at the end of the scope above. Both lines must appear once and in
    // this order, so a second unload from the engine handed over by loaded() would also fail the
    // comparison.
    std::vector<std::string> tail;
    for (auto& r : logs.records())
        if (r.message == "Unloading GigaAM model" || r.message == "Dropping GigaAMModel") tail.push_back(r.message);
    EXPECT_EQ(tail, (std::vector<std::string>{"Unloading GigaAM model", "Dropping GigaAMModel"}));

    // An engine without a model must unload silently.
    GigaAMEngine empty;
    LogCapture quiet;
    empty.unload_model();
    EXPECT_TRUE(quiet.records().empty());
}

}  // namespace
}  // namespace tarsel

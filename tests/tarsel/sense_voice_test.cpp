/*
 * Checks the SenseVoice speech engine from its text parsers up to finished transcripts and log
 * output. The metadata, token and language cases call parsing functions directly with tables of
 * inputs and exact error texts; later cases load fixture models and run them on a generated tone.
 * Samples become feature frames, then stacked LFR rows, then logits, from which text, timed
 * segments and tags are read, so the expected counts and times follow from that chain. Tests that
 * damage model files do so on a copy in a temporary folder, leaving the shared fixtures intact. A
 * log capture has to be open before the action whose lines it checks.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarsel/engines/sense_voice/engine.hpp"
#include "tarsel/engines/sense_voice/model.hpp"

namespace tarsel {
namespace {

using sorvi::testing::LogCapture;
using sorvi::testing::TempDir;
using sorvi::testing::write_file;
using testing::copy_fixture;
using testing::engine_fixture;
using testing::family;
using testing::tone;

// The UTF-8 bytes of U+2581, which tokens carry where a new word begins. In joined text it shows
// up as a space, so "▁20" "▁past" reads "20 past", while a token without it, such as "s" or ",",
// attaches to what precedes it.
constexpr const char* kWord = "\xE2\x96\x81";  // ▁
// Samples in one second at 16 kHz. The expected feature shapes further down, 98 frames and 16
// rows, hold only for this length.
constexpr std::size_t kSecond = 16000;

// Returns the engine even if loading failed, because the fatal ASSERT macros cannot be used in a
// function that returns a value. The failure is still recorded against the calling test, which
// then goes on with an engine that holds no model.
SenseVoiceEngine loaded(const std::filesystem::path& dir) {
    SenseVoiceEngine engine;
    auto result = engine.load_model(dir);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
    return engine;
}

// Loads the model without an engine around it, for tests that need its metadata, tags or string
// language codes. A failed load yields null, so callers assert on the pointer before they use it.
std::unique_ptr<SenseVoiceModel> loaded_model(const std::filesystem::path& dir) {
    auto model = SenseVoiceModel::load(dir);
    EXPECT_TRUE(model.ok()) << (model.ok() ? "" : model.error().message());
    return model.ok() ? std::move(model.value()) : nullptr;
}

// Builds a word-initial token as the token table stores it: w("ok") is "▁ok".
std::string w(const char* text) { return std::string(kWord) + text; }

// ---------------------------------------------------------------------------------------------
// Metadata and token file

TEST(SenseVoiceMetadata, Integers) {
    // Values sit on both sides of the 32-bit limits: 2147483647 and -2147483648 must parse, and
    // one step beyond either must be reported as too large or too small rather than wrap.
    const SenseVoiceModel::Metadata metadata{
        {"plain", "42"},           {"plus", "+7"},    {"minus", "-3"},         {"hex", "0x1"},
        {"empty", ""},             {"spaced", " 1"},  {"big", "2147483648"},   {"small", "-2147483649"},
        {"sign", "-"},             {"max", "2147483647"}, {"min", "-2147483648"}, {"float", "1.0"},
    };
    // An empty `value` means the read must fail with `error`; otherwise `error` is null and is not
    // looked at.
    struct Case {
        const char* key;
        std::optional<std::int32_t> fallback;
        std::optional<std::int32_t> value;
        const char* error;
    };
    // The fallback stands in for an absent key only. "absent" with fallback 14 gives 14, but "hex"
    // holds "0x1" and fails although a fallback of 0 is offered, so a corrupt entry is not
    // silently replaced. The minimum is written as -2147483647 - 1 because the literal 2147483648
    // does not fit a 32-bit int.
    const Case cases[] = {
        {"plain", std::nullopt, 42, nullptr},
        {"plus", std::nullopt, 7, nullptr},
        {"minus", std::nullopt, -3, nullptr},
        {"max", std::nullopt, 2147483647, nullptr},
        {"min", std::nullopt, -2147483647 - 1, nullptr},
        {"absent", 14, 14, nullptr},
        {"absent", std::nullopt, std::nullopt, "Metadata error: Missing required metadata key: absent"},
        {"hex", 0, std::nullopt, "Metadata error: Failed to parse 'hex': invalid digit found in string"},
        {"spaced", 0, std::nullopt, "Metadata error: Failed to parse 'spaced': invalid digit found in string"},
        {"float", 0, std::nullopt, "Metadata error: Failed to parse 'float': invalid digit found in string"},
        {"sign", 0, std::nullopt, "Metadata error: Failed to parse 'sign': invalid digit found in string"},
        {"empty", 0, std::nullopt, "Metadata error: Failed to parse 'empty': cannot parse integer from empty string"},
        {"big", 0, std::nullopt, "Metadata error: Failed to parse 'big': number too large to fit in target type"},
        {"small", 0, std::nullopt, "Metadata error: Failed to parse 'small': number too small to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto result = SenseVoiceModel::read_metadata_int(metadata, c.key, c.fallback);
        if (c.value) {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(result.value(), *c.value);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().kind(), SenseVoiceError::Kind::Metadata);
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

TEST(SenseVoiceMetadata, FloatLists) {
    // Items are split at commas and stripped of surrounding spaces, so " 3e2 ,+0.5,.25" gives 300,
    // 0.5 and 0.25. One leading sign is accepted, two are not.
    const SenseVoiceModel::Metadata metadata{
        {"neg_mean", "1.5, -2"}, {"exp", " 3e2 ,+0.5,.25"}, {"bad", "1.5,x"},
        {"trailing", "1.5,"},    {"empty", ""},             {"double_sign", "+-1"},
    };
    struct Case {
        const char* key;
        std::vector<float> values;
        const char* error;
    };
    // An absent key is a valid empty list, while a key that is present but empty is an error:
    // splitting "" leaves one empty item, just as the trailing comma in "1.5," leaves an empty
    // second item. The loader depends on this difference, since the Nano fixture loads with no
    // mean vector at all.
    const Case cases[] = {
        {"neg_mean", {1.5f, -2.0f}, nullptr},
        {"exp", {300.0f, 0.5f, 0.25f}, nullptr},
        {"absent", {}, nullptr},
        {"bad", {}, "Metadata error: Failed to parse float in 'bad': invalid float literal"},
        {"double_sign", {}, "Metadata error: Failed to parse float in 'double_sign': invalid float literal"},
        {"trailing", {}, "Metadata error: Failed to parse float in 'trailing': cannot parse float from empty string"},
        {"empty", {}, "Metadata error: Failed to parse float in 'empty': cannot parse float from empty string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto result = SenseVoiceModel::read_metadata_floats(metadata, c.key);
        if (!c.error) {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(result.value(), c.values);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

// Each case below is one line of a token file, covering how text and id are told apart.
TEST(SenseVoiceTokens, LineRules) {
    // The id is what follows the last whitespace, so "a b 7" keeps "a b" as its text and a tab
    // separates as well as a space. The line is trimmed at its ends first and then loses just one
    // separator, which is why "  padded  8  " leaves "padded " with a space. Blank lines, lines
    // without an id and ids such as "9x" are skipped without an error.
    const std::string text = w("hello") + " 42\r\n"
                             "a b 7\n"
                             "x\n"
                             "\n"
                             "   \n"
                             "minus -5\n"
                             "tab\t3\n"
                             "  padded  8  \n"
                             "bad 9x\n"
                             "later 42\n"
                             "last 11";
    auto tokens = SenseVoiceModel::parse_tokens(text);
    // Id 42 appears twice and the later line wins. That hides "▁hello" here, so the check after
    // this one parses that line alone to show that the word mark is kept.
    const SenseVoiceModel::TokenTable expected{
        {42, "later"}, {7, "a b"}, {-5, "minus"}, {3, "tab"}, {8, "padded "}, {11, "last"},
    };
    EXPECT_EQ(tokens, expected);
    EXPECT_EQ(SenseVoiceModel::parse_tokens(w("hello") + " 42\n").at(42), w("hello"));
}

TEST(SenseVoiceTokens, UnreadableFilesAreIoErrors) {
    TempDir tmp;
    // The byte E9 opens a three-byte UTF-8 sequence, but a space follows it, so the file is not
    // valid UTF-8. The space also ends the hex escape in the literal, which would otherwise
    // swallow any hex digits after it.
    write_file(tmp / "latin1.txt", "caf\xE9 1\n");
    std::filesystem::create_directory(tmp / "folder.txt");
    // Bad encoding, a folder in place of a file and a missing file all come back as Io when the
    // token reader is called directly. Only the encoding message is compared in full; the other
    // two are held to the "I/O error: " prefix. Loading a whole engine reports a missing token
    // file differently, as TokensNotFound.
    for (const char* name : {"latin1.txt", "folder.txt", "absent.txt"}) {
        SCOPED_TRACE(name);
        auto tokens = SenseVoiceModel::load_tokens(tmp / name);
        ASSERT_FALSE(tokens.ok());
        EXPECT_EQ(tokens.error().kind(), SenseVoiceError::Kind::Io);
        EXPECT_TRUE(tokens.error().message().starts_with("I/O error: ")) << tokens.error().message();
    }
    EXPECT_EQ(SenseVoiceModel::load_tokens(tmp / "latin1.txt").error().message(),
              "I/O error: stream did not contain valid UTF-8");
}

TEST(SenseVoiceLanguage, CodesNamesAndSettings) {
    struct Case {
        SenseVoiceLanguage language;
        const char* code;
        const char* name;
    };
    const Case cases[] = {
        {SenseVoiceLanguage::Auto, "auto", "Auto"},          {SenseVoiceLanguage::Chinese, "zh", "Chinese"},
        {SenseVoiceLanguage::English, "en", "English"},      {SenseVoiceLanguage::Japanese, "ja", "Japanese"},
        {SenseVoiceLanguage::Korean, "ko", "Korean"},        {SenseVoiceLanguage::Cantonese, "yue", "Cantonese"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(language_code(c.language), c.code);
        EXPECT_EQ(language_name(c.language), c.name);
    }
    // Both script variants of Chinese map to the one language the model knows. Matching is
    // case-sensitive, and an unknown or empty setting becomes Auto instead of an error, so a user
    // setting such as "fr" does not stop transcription.
    const std::pair<const char*, SenseVoiceLanguage> settings[] = {
        {"zh", SenseVoiceLanguage::Chinese},   {"zh-Hans", SenseVoiceLanguage::Chinese},
        {"zh-Hant", SenseVoiceLanguage::Chinese}, {"en", SenseVoiceLanguage::English},
        {"ja", SenseVoiceLanguage::Japanese},  {"ko", SenseVoiceLanguage::Korean},
        {"yue", SenseVoiceLanguage::Cantonese}, {"auto", SenseVoiceLanguage::Auto},
        {"fr", SenseVoiceLanguage::Auto},      {"", SenseVoiceLanguage::Auto},
        {"ZH", SenseVoiceLanguage::Auto},
    };
    for (auto [setting, language] : settings) EXPECT_EQ(sense_voice_language_for_setting(setting), language) << setting;
}

// ---------------------------------------------------------------------------------------------
// The regular model

TEST(SenseVoiceEngine, TranscribesTheScriptWithTimedTokens) {
    auto engine = loaded(engine_fixture("sense_voice"));
    auto result = engine.transcribe_samples(tone(kSecond), {SenseVoiceLanguage::English, true});
    ASSERT_TRUE(result.ok()) << result.error().message();
    // "▁it" "▁'" "s" joins to "it's"; "▁past" twice in a row is one token; "▁no" on both sides of
    // a blank is two.
    EXPECT_EQ(result->text, "Hello, it's 20 past no no.");
    ASSERT_TRUE(result->segments.has_value());
    // A start time is the token's frame times 0.06 s: frames advance by 160 samples (10 ms) and an
    // LFR row by 6 frames. Counting begins after the four query frames, so "▁Hello" in the first
    // audio row starts at 0. The second "▁no" is at row 11, giving 0.66, and the full stop at row
    // 12, giving 0.72 and an end of 0.78.
    const std::vector<std::pair<std::string, float>> expected = {
        {w("Hello"), 0.0f}, {",", 0.06f}, {w("it"), 0.12f}, {w("'"), 0.18f}, {"s", 0.24f},
        {w("20"), 0.30f},   {w("past"), 0.36f}, {w("no"), 0.54f}, {w("no"), 0.66f}, {".", 0.72f},
    };
    const auto& segments = *result->segments;
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].text, expected[i].first);
        EXPECT_FLOAT_EQ(segments[i].start, expected[i].second);
        // Each segment ends where the next begins; the last one lasts 0.06 s.
        EXPECT_FLOAT_EQ(segments[i].end, i + 1 < expected.size() ? expected[i + 1].second : 0.78f);
    }
}

TEST(SenseVoiceModel, LanguageAndNormalisationReachTheModel) {
    auto model = loaded_model(engine_fixture("sense_voice"));
    ASSERT_NE(model, nullptr);
    struct Case {
        SenseVoiceLanguage language;
        bool use_itn;
        const char* tag;
        const char* text;
    };
    // `use_itn` decides between "20" and "twenty", which shows that the flag reaches the model,
    // and the first tag does the same for the language. Auto has no tag of its own: the model
    // answers with the language it reports, here English.
    const Case cases[] = {
        {SenseVoiceLanguage::Auto, true, "<|en|>", "Hello, it's 20 past no no."},
        {SenseVoiceLanguage::Chinese, true, "<|zh|>", "Hello, it's 20 past no no."},
        {SenseVoiceLanguage::English, false, "<|en|>", "Hello, it's twenty past no no."},
        {SenseVoiceLanguage::Japanese, true, "<|ja|>", "Hello, it's 20 past no no."},
        {SenseVoiceLanguage::Korean, false, "<|ko|>", "Hello, it's twenty past no no."},
        {SenseVoiceLanguage::Cantonese, true, "<|yue|>", "Hello, it's 20 past no no."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(language_name(c.language));
        auto output = model->transcribe(tone(kSecond), language_code(c.language), c.use_itn);
        ASSERT_TRUE(output.ok()) << output.error().message();
        EXPECT_EQ(output->text, c.text);
        EXPECT_EQ(output->tags[0], std::optional<std::string>(c.tag));
        EXPECT_EQ(output->tags[1], std::optional<std::string>("<|NEUTRAL|>"));
        EXPECT_EQ(output->tags[2], std::optional<std::string>("<|Speech|>"));
    }
    // The model takes its language as a string and rejects a code that is not among its language
    // ids. The engine takes an enum instead, where unknown settings have already become Auto.
    auto unknown = model->transcribe(tone(kSecond), "fr", true);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "Unknown language: fr");
}

TEST(SenseVoiceModel, ReadsItsMetadata) {
    auto model = loaded_model(engine_fixture("sense_voice"));
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(model->is_nano());
    EXPECT_EQ(model->vocab_size(), 23);
    EXPECT_EQ(model->blank_id(), 0);
    EXPECT_EQ(model->lfr_window_size(), 7u);
    EXPECT_EQ(model->lfr_window_shift(), 6u);
    EXPECT_FALSE(model->normalize_samples());
    EXPECT_EQ(model->with_itn(), 14);
    EXPECT_EQ(model->without_itn(), 15);
    // Kept as a list of pairs, so the comparison covers the order as well as the ids.
    const std::vector<std::pair<std::string, std::int32_t>> languages{
        {"auto", 0}, {"zh", 3}, {"en", 4}, {"ja", 11}, {"ko", 12}, {"yue", 7}};
    EXPECT_EQ(model->lang_ids(), languages);
    // One value per input column: 7 stacked frames of 80 features make 560.
    ASSERT_EQ(model->neg_mean().size(), 560u);
    EXPECT_EQ(model->neg_mean()[1], -10.0f);
    EXPECT_EQ(model->inv_stddev().back(), 0.0f);
    EXPECT_EQ(model->input_names(), (std::vector<std::string>{"x", "x_length", "language", "text_norm"}));
}

TEST(SenseVoiceEngine, ShortAudio) {
    auto engine = loaded(engine_fixture("sense_voice"));
    struct Case {
        std::size_t samples;
        const char* text;
        std::size_t segments;  // 0: none at all
    };
    // The lengths sit on the framing limits. A frame needs 400 samples and the next begins 160
    // later, so 1359 samples give 6 frames and 1360 give 7, the first length that fills an LFR
    // window. For 8000 samples there are 48 frames, hence (48 - 7) / 6 + 1 = 7 rows, and with the
    // four query frames 11 logit frames are decoded. Anything the model outputs past those is
    // ignored.
    const Case cases[] = {
        {0, "", 0},
        {399, "", 0},          // no frame
        {1359, "", 0},         // six frames: no LFR row
        {1360, "Hello", 1},    // one row: the four query frames and "▁Hello"
        {8000, "Hello, it's 20 past", 7},  // seven rows decode eleven frames, not the model's thirteen
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        // The run counter is read before the call because it accumulates over the cases that share
        // this engine.
        const auto runs_before = engine.session_timing().runs;
        auto result = engine.transcribe_samples(tone(c.samples), {});
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->text, c.text);
        if (c.segments == 0) {
            // With no row to decode, the call succeeds with empty text and the segments are
            // absent, not an empty list.
            EXPECT_FALSE(result->segments.has_value());
            EXPECT_EQ(engine.session_timing().runs, runs_before);  // the model never ran
        } else {
            ASSERT_TRUE(result->segments.has_value());
            EXPECT_EQ(result->segments->size(), c.segments);
        }
    }
    auto one_row = engine.transcribe_samples(tone(1360), {});
    ASSERT_TRUE(one_row.ok());
    EXPECT_FLOAT_EQ((*one_row->segments)[0].start, 0.0f);
    EXPECT_FLOAT_EQ((*one_row->segments)[0].end, 0.06f);
}

// ---------------------------------------------------------------------------------------------
// The Nano form

TEST(SenseVoiceEngine, NanoFormDecodesBase64TokensWithoutQueryFrames) {
    // One fixture wants its samples as they are ("normalize_samples" = 1), the other scaled
    // (key absent); each checks the level of the features it receives.
    for (const char* name : {"sense_voice_nano", "sense_voice_nano_scaled"}) {
        SCOPED_TRACE(name);
        auto engine = loaded(engine_fixture(name));
        auto result = engine.transcribe_samples(tone(kSecond), {SenseVoiceLanguage::Korean, false});
        ASSERT_TRUE(result.ok()) << result.error().message();
        // "你好世界。 ok"
        EXPECT_EQ(result->text, "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82 ok");
        ASSERT_TRUE(result->segments.has_value());
        // No query frames are skipped in this form, so output frame 0 is already speech and the
        // starts are 0.06 s times the frame number.
        const float starts[] = {0.0f, 0.12f, 0.24f, 0.30f};  // frames 0, 2, 4 and 5
        ASSERT_EQ(result->segments->size(), std::size(starts));
        for (std::size_t i = 0; i < std::size(starts); ++i) EXPECT_FLOAT_EQ((*result->segments)[i].start, starts[i]);
    }
    auto model = loaded_model(engine_fixture("sense_voice_nano"));
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->is_nano());
    EXPECT_TRUE(model->normalize_samples());
    EXPECT_TRUE(model->lang_ids().empty());
    EXPECT_TRUE(model->neg_mean().empty());
    EXPECT_EQ(model->with_itn(), 14);
    EXPECT_EQ(model->tokens().at(4), w("ok"));
    // Texts that are not Base64, or do not decode to UTF-8, stay as stored.
    EXPECT_EQ(model->tokens().at(0), "<unk>");
    EXPECT_EQ(model->tokens().at(6), "//79");
    // The Nano form has no language ids, so a code that the regular model would reject is accepted
    // here, and the three tags stay empty.
    auto output = model->transcribe(tone(kSecond), "none", true);
    ASSERT_TRUE(output.ok()) << output.error().message();
    EXPECT_FALSE(output->tags[0] || output->tags[1] || output->tags[2]);
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST(SenseVoiceEngine, NotLoaded) {
    SenseVoiceEngine engine;
    auto result = engine.transcribe_samples(tone(kSecond), {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(family(result.error()).kind(), SenseVoiceError::Kind::ModelNotLoaded);
    EXPECT_EQ(result.error().message(), "Model not loaded");
}

TEST(SenseVoiceEngine, ModelFileChoice) {
    TempDir tmp;
    auto dir = copy_fixture("sense_voice", tmp);
    {
        LogCapture logs;
        // The returned engine is dropped at once; only the lines logged while loading matter.
        loaded(dir);
        EXPECT_TRUE(logs.contains("Quantized model not found, falling back to model.onnx"));
        EXPECT_TRUE(logs.contains("Loading SenseVoice model from " + (dir / "model.onnx").string() + "..."));
    }
    // The 8-bit file wins even when the plain one is broken.
    std::filesystem::rename(dir / "model.onnx", dir / "model.int8.onnx");
    // The good model has to be renamed before this write, which would otherwise overwrite the only
    // working copy. Since the plain file is now unusable, a successful load proves that the 8-bit
    // one was chosen.
    write_file(dir / "model.onnx", "not a model");
    {
        LogCapture logs;
        auto engine = loaded(dir);
        EXPECT_TRUE(engine.is_loaded());
        EXPECT_FALSE(logs.contains("Quantized model not found"));
        EXPECT_TRUE(logs.contains("Loading SenseVoice model from " + (dir / "model.int8.onnx").string() + "..."));
    }
}

TEST(SenseVoiceEngine, LoadFailures) {
    struct Case {
        const char* name;
        const char* fixture;
        // Damages the copied folder before loading. It is a plain function pointer, so the lambdas
        // given here must not capture anything.
        void (*spoil)(const std::filesystem::path&);
        SenseVoiceError::Kind kind;
        std::string message;  // exact; a path inside is written as {}
    };
    auto none = [](const std::filesystem::path&) {};
    // The first four cases damage a good fixture, while the rest use fixtures that are wrong as
    // stored and need no change. An empty message means that only the kind is checked, as the text
    // for a truncated model comes from ONNX Runtime.
    const Case cases[] = {
        {"no model file", "sense_voice", [](auto& d) { std::filesystem::remove(d / "model.onnx"); },
         SenseVoiceError::Kind::ModelNotFound, "Model file not found: {}/model.onnx"},
        {"no tokens", "sense_voice", [](auto& d) { std::filesystem::remove(d / "tokens.txt"); },
         SenseVoiceError::Kind::TokensNotFound, "Tokens file not found: {}/tokens.txt"},
        {"truncated model", "sense_voice", [](auto& d) { testing::truncate_file(d / "model.onnx"); },
         SenseVoiceError::Kind::Ort, ""},
        {"tokens not UTF-8", "sense_voice", [](auto& d) { write_file(d / "tokens.txt", "\xFF 1\n"); },
         SenseVoiceError::Kind::Io, "I/O error: stream did not contain valid UTF-8"},
        {"missing language", "sense_voice_no_lang_zh", none, SenseVoiceError::Kind::Metadata,
         "Metadata error: Missing required metadata key: lang_zh"},
        {"missing vocab_size", "sense_voice_no_vocab_size", none, SenseVoiceError::Kind::Metadata,
         "Metadata error: Missing required metadata key: vocab_size"},
        {"unparsable integer", "sense_voice_bad_blank_id", none, SenseVoiceError::Kind::Metadata,
         "Metadata error: Failed to parse 'blank_id': invalid digit found in string"},
        {"unparsable float", "sense_voice_bad_neg_mean", none, SenseVoiceError::Kind::Metadata,
         "Metadata error: Failed to parse float in 'neg_mean': invalid float literal"},
        {"short CMVN vectors", "sense_voice_short_cmvn", none, SenseVoiceError::Kind::Metadata,
         "Metadata error: neg_mean and inv_stddev must hold 560 values each, got 2 and 2"},
        {"zero LFR shift", "sense_voice_zero_lfr_shift", none, SenseVoiceError::Kind::Metadata,
         "Metadata error: lfr_window_size and lfr_window_shift must be > 0, got 7 and 0"},
        {"too few inputs", "sense_voice_two_inputs", none, SenseVoiceError::Kind::Ort,
         "ORT error: Model declares 2 inputs, 4 are needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto dir = copy_fixture(c.fixture, tmp);
        c.spoil(dir);
        SenseVoiceEngine engine;
        auto result = engine.load_model(dir);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(family(result.error()).kind(), c.kind);
        if (!c.message.empty()) {
            std::string expected = c.message;
            // The temporary folder differs on each run, so its path is filled in just before
            // comparing.
            if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, dir.string());
            EXPECT_EQ(result.error().message(), expected);
        }
        EXPECT_FALSE(engine.is_loaded());
    }
}

TEST(SenseVoiceEngine, BadOutputsFailTranscriptionWithFamilyErrors) {
    struct Case {
        const char* fixture;
        SenseVoiceError::Kind kind;
        const char* message;  // exact, or the prefix of an ONNX Runtime text
    };
    // These models load normally and fail only when their output is examined. One second of audio
    // gives 16 rows, and with the four query frames 20 logit frames are needed, so 19 is one too
    // few. More than needed is fine: the regular fixture returns 22.
    const Case cases[] = {
        {"sense_voice_logits_rank2", SenseVoiceError::Kind::Shape,
         "Tensor shape error: expected logits of shape [1, frames, vocabulary], got [22, 23]"},
        {"sense_voice_logits_short", SenseVoiceError::Kind::Shape,
         "Tensor shape error: logits hold 19 frames, 20 needed for 16 feature rows"},
        {"sense_voice_logits_double", SenseVoiceError::Kind::Ort, "ORT error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto engine = loaded(engine_fixture(c.fixture));
        auto result = engine.transcribe_samples(tone(kSecond), {});
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(family(result.error()).kind(), c.kind);
        EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
        // A failed transcription does not unload the model, unlike a failed load.
        EXPECT_TRUE(engine.is_loaded());
    }
}

TEST(SenseVoiceEngine, FailedLoadLeavesTheEngineEmpty) {
    auto engine = loaded(engine_fixture("sense_voice"));
    TempDir empty;
    // Loading over a working engine gives up the previous model even when the new folder is
    // unusable, so neither the model nor its path survives the failure.
    ASSERT_FALSE(engine.load_model(empty.path()).ok());
    EXPECT_FALSE(engine.is_loaded());
    EXPECT_FALSE(engine.model_path().has_value());
}

// ---------------------------------------------------------------------------------------------
// Log lines

TEST(SenseVoiceEngine, LoadAndTranscribeLogLines) {
    // Opened before loading, since the input, metadata and token lines are written during the
    // load.
    LogCapture logs;
    auto dir = engine_fixture("sense_voice");
    auto engine = loaded(dir);
    EXPECT_TRUE(logs.contains("Model input: name=x, type=Tensor(float32, [N, T, 560])"));
    EXPECT_TRUE(logs.contains("Model input: name=language, type=Tensor(int32, [N])"));
    EXPECT_TRUE(logs.contains("Model output: name=logits, type=Tensor(float32, ["));
    EXPECT_TRUE(logs.contains("Model inputs: [\"x\", \"x_length\", \"language\", \"text_norm\"]"));
    EXPECT_TRUE(logs.contains("Model metadata: vocab_size=23, lfr_window_size=7, lfr_window_shift=6, is_nano=false"));
    auto tokens_line = logs.find("Loaded 23 tokens from " + (dir / "tokens.txt").string());
    ASSERT_EQ(tokens_line.size(), 1u);
    EXPECT_EQ(tokens_line[0].target, "tarsel::engines::sense_voice::tokens");
    auto loaded_line = logs.find("Loaded SenseVoice model from " + dir.string());
    ASSERT_EQ(loaded_line.size(), 1u);
    EXPECT_EQ(loaded_line[0].target, "tarsel::engines::sense_voice::engine");

    ASSERT_TRUE(engine.transcribe_samples(tone(kSecond), {SenseVoiceLanguage::Cantonese, true}).ok());
    EXPECT_TRUE(logs.contains("Transcribing 16000 samples (1s), language=Cantonese, use_itn=true"));
    // The logged shapes follow the whole chain for 16000 samples: (16000 - 400) / 160 + 1 is 98
    // frames after rounding down, and (98 - 7) / 6 + 1 is 16 rows.
    EXPECT_TRUE(logs.contains("FBANK features: [98, 80]"));
    EXPECT_TRUE(logs.contains("After LFR: [16, 560]"));
    EXPECT_TRUE(logs.contains("Logits shape: [1, 22, 23]"));
    ASSERT_TRUE(engine.transcribe_samples(tone(8000), {}).ok());
    EXPECT_TRUE(logs.contains("Transcribing 8000 samples (0.5s), language=Auto, use_itn=true"));

    auto nano_logs = LogCapture();
    loaded(engine_fixture("sense_voice_nano"));
    EXPECT_TRUE(nano_logs.contains("FunASR Nano model detected, applying base64 decode to tokens"));
    EXPECT_TRUE(nano_logs.contains("is_nano=true"));
}

TEST(SenseVoiceEngine, UnloadAndDropLogLines) {
    {
        // The engine is declared before the capture and so destroyed after it, which leaves
        // `unload_model` as the only engine call observed. Unloading an engine that never held a
        // model must log nothing.
        SenseVoiceEngine engine;
        LogCapture logs;
        engine.unload_model();
        EXPECT_TRUE(logs.records().empty());
    }
    LogCapture logs;
    { auto engine = loaded(engine_fixture("sense_voice")); }
    std::vector<std::string> tail;
    for (auto& r : logs.records())
        if (r.message == "Unloading SenseVoice model" || r.message == "Dropping SenseVoiceModel")
            tail.push_back(r.message);
    // The engine announces the unload before its model is destroyed, and each line appears exactly
    // once. If returning from `loaded` moves the engine, the emptied one therefore has to stay
    // silent.
    EXPECT_EQ(tail, (std::vector<std::string>{"Unloading SenseVoice model", "Dropping SenseVoiceModel"}));
}

}  // namespace
}  // namespace tarsel

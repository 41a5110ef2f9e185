/*
 * Exercises the Moonshine tokenizer along with two small neighbours: the per-variant constants and
 * the error texts. Most tokenizer cases go through parse() on JSON held in the source, then look
 * at stored tokens, decoded text or the error. One case writes real files to a temporary directory
 * to reach load() and the lines it logs. The variant and error cases are plain value checks that
 * need no tokenizer, and no test here runs a model.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarsel/engines/moonshine/error.hpp"
#include "tarsel/engines/moonshine/tokenizer.hpp"
#include "tarsel/engines/moonshine/variant.hpp"

namespace tarsel {
namespace {

using sorvi::testing::LogCapture;
using sorvi::testing::TempDir;
using sorvi::testing::write_file;

// EXPECT only records a failure, and ASSERT cannot be used in a function that returns a value. On
// a parse error the caller therefore carries on with an empty tokenizer, and its own checks fail
// too.
MoonshineTokenizer parse(const std::string& json) {
    auto tokenizer = MoonshineTokenizer::parse(json);
    EXPECT_TRUE(tokenizer.ok()) << (tokenizer.ok() ? "" : tokenizer.error().message());
    return tokenizer.ok() ? std::move(tokenizer.value()) : MoonshineTokenizer();
}

const char* kTokenizer = R"({
  "added_tokens": [
    {"id": 0, "special": true}, {"id": 1, "special": true}, {"id": 2, "special": true},
    {"id": 9, "special": false}, {"id": -4, "special": true}, {"special": true}, {"id": 10, "special": "yes"}
  ],
  "model": {"vocab": {
    "<unk>": 0, "<s>": 1, "</s>": 2, "\u2581Hello": 3, "<0x41>": 4, "<0xZZ>": 5, "<0xC3>": 6, "<0xA9>": 7,
    "\u2581": 8, "plain": 9, "x": 10, "neg": -1, "frac": 1.5, "text": "11"
  }}
})";

TEST(MoonshineTokenizer, ReadsVocabularyAndSpecialIds) {
    auto tokenizer = parse(kTokenizer);
    EXPECT_EQ(tokenizer.size(), 11u);  // negative, fractional and text ids are ignored
    // An added token counts as special only with a non-negative id and a flag that is the boolean
    // true. That rules out id 9 (false), -4, the entry without an id, and id 10, whose flag is the
    // string "yes".
    EXPECT_EQ(tokenizer.special_ids(), (std::vector<std::uint32_t>{0, 1, 2}));
    ASSERT_NE(tokenizer.token(3), nullptr);
    EXPECT_EQ(*tokenizer.token(3), "\xE2\x96\x81Hello");
}

// Order matters in decoding: markers become spaces and byte tokens become raw bytes, and a single
// leading space is dropped from the joined text. Ids {8, 3} join to two spaces and "Hello", so one
// space is left. Bytes C3 and A9 are valid UTF-8 only once joined, so checking each token
// separately would break that case.
TEST(MoonshineTokenizer, DecodeRules) {
    auto tokenizer = parse(kTokenizer);
    struct Case {
        const char* name;
        std::vector<std::int64_t> ids;
        const char* text;
    };
    const Case cases[] = {
        {"special ids skipped, one leading space removed", {1, 3, 2}, "Hello"},
        {"byte token", {4}, "A"},
        {"malformed byte token stays text", {5}, "<0xZZ>"},
        {"two byte tokens form one character", {6, 7}, "\xC3\xA9"},
        {"an unknown id contributes nothing", {3, 999, 9}, "Helloplain"},
        {"two leading spaces keep one", {8, 3}, " Hello"},
        {"a lone lead byte becomes the replacement character", {6, 9}, "\xEF\xBF\xBDplain"},
        {"ids are read by their low 32 bits", {(std::int64_t{1} << 32) + 9}, "plain"},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    }
}

TEST(MoonshineTokenizer, LaterNameWinsASharedId) {
    // The name "c" comes last both in the file and in alphabetical order, so this input does not
    // tell the two orders apart. Leaving out "added_tokens" is allowed and gives no special ids.
    auto tokenizer = parse(R"({"model": {"vocab": {"b": 7, "a": 7, "c": 7}}})");
    ASSERT_NE(tokenizer.token(7), nullptr);
    EXPECT_EQ(*tokenizer.token(7), "c");
    EXPECT_TRUE(tokenizer.special_ids().empty());
}

// Valid JSON without one usable id is reported like a missing vocabulary, so an empty tokenizer is
// never returned as a success in these cases.
TEST(MoonshineTokenizer, ParseErrors) {
    struct Case {
        const char* json;
        const char* prefix;
    };
    const Case cases[] = {
        {"{not json", "Tokenization error: Failed to parse tokenizer JSON: "},
        {"{}", "Tokenization error: No vocabulary found in tokenizer.json"},
        {R"({"model": {}})", "Tokenization error: No vocabulary found in tokenizer.json"},
        {R"({"model": {"vocab": []}})", "Tokenization error: No vocabulary found in tokenizer.json"},
        {R"({"model": {"vocab": {"a": -1, "b": "2"}}})", "Tokenization error: No vocabulary found in tokenizer.json"},
        {"[1, 2]", "Tokenization error: No vocabulary found in tokenizer.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto tokenizer = MoonshineTokenizer::parse(c.json);
        ASSERT_FALSE(tokenizer.ok());
        EXPECT_EQ(tokenizer.error().kind(), MoonshineError::Kind::Tokenization);
        // Only the start is compared, because the JSON parser's own description follows the first
        // prefix.
        EXPECT_TRUE(tokenizer.error().message().starts_with(c.prefix)) << tokenizer.error().message();
    }
}

TEST(MoonshineTokenizer, FileErrorsAndLogLines) {
    TempDir tmp;
    auto missing = MoonshineTokenizer::load(tmp / "tokenizer.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Tokenizer file not found: " + (tmp / "tokenizer.json").string());

    // A directory passes the existence check but cannot be read as a file, which leads to the
    // second error rather than "not found".
    std::filesystem::create_directory(tmp / "dir.json");
    auto unreadable = MoonshineTokenizer::load(tmp / "dir.json");
    ASSERT_FALSE(unreadable.ok());
    EXPECT_TRUE(unreadable.error().message().starts_with("Tokenization error: Failed to open tokenizer: "))
        << unreadable.error().message();

    write_file(tmp / "tokenizer.json", kTokenizer);
    // Capturing starts after the two failed loads, so the single "special tokens" record expected
    // below comes from the successful one.
    LogCapture logs;
    ASSERT_TRUE(MoonshineTokenizer::load(tmp / "tokenizer.json").ok());
    EXPECT_TRUE(logs.contains("Loading tokenizer from " + (tmp / "tokenizer.json").string() + "..."));
    EXPECT_TRUE(logs.contains("Loaded 11 tokens from vocabulary"));
    auto special = logs.find("Found 3 special tokens");
    ASSERT_EQ(special.size(), 1u);
    EXPECT_EQ(special[0].target, "tarsel::engines::moonshine::tokenizer");
    EXPECT_EQ(special[0].level, sorvi::log::Level::Debug);
}

// The budget is the duration at 16 kHz times a rate per variant, rounded up. For Base, 8000
// samples are 0.5 s and give 3 tokens, which is 6 per second; 1024000 samples are 64 s and give
// 384.
TEST(MoonshineVariant, TokenBudgetFollowsTheVariantRate) {
    using moonshine::max_tokens;
    EXPECT_EQ(max_tokens(8000, MoonshineVariant::Base), 3u);
    EXPECT_EQ(max_tokens(8000, MoonshineVariant::TinyUk), 4u);
    EXPECT_EQ(max_tokens(8000, MoonshineVariant::TinyAr), 7u);  // ceil(6.5)
    EXPECT_EQ(max_tokens(1024000, MoonshineVariant::Base), 384u);
    EXPECT_EQ(max_tokens(0, MoonshineVariant::Tiny), 0u);
}

TEST(MoonshineVariant, GeometryAndNames) {
    EXPECT_EQ(moonshine::decoder_layers(MoonshineVariant::TinyVi), 6u);
    EXPECT_EQ(moonshine::head_size(MoonshineVariant::TinyVi), 36u);
    EXPECT_EQ(moonshine::decoder_layers(MoonshineVariant::BaseEs), 8u);
    EXPECT_EQ(moonshine::head_size(MoonshineVariant::BaseEs), 52u);
    EXPECT_EQ(moonshine::variant_name(MoonshineVariant::TinyKo), "TinyKo");
}

// Durations print as the shortest decimal that reads back as the same float, without an exponent
// or a trailing ".0". So 1/16000 gives 0.0000625 rather than 6.25e-05, and 64.0000625 shortens to
// 64.00006.
TEST(MoonshineError, DisplayTexts) {
    EXPECT_EQ(MoonshineError::audio_duration(1599.0f / 16000.0f).message(),
              "Audio duration must be between 0.1s and 64s, got 0.0999375s");
    EXPECT_EQ(MoonshineError::audio_duration(1024001.0f / 16000.0f).message(),
              "Audio duration must be between 0.1s and 64s, got 64.00006s");
    EXPECT_EQ(MoonshineError::audio_duration(0.05f).message(),
              "Audio duration must be between 0.1s and 64s, got 0.05s");
    EXPECT_EQ(MoonshineError::audio_duration(70.4f).message(),
              "Audio duration must be between 0.1s and 64s, got 70.4s");
    EXPECT_EQ(MoonshineError::audio_duration(1.0f / 16000.0f).message(),
              "Audio duration must be between 0.1s and 64s, got 0.0000625s");
    EXPECT_EQ(MoonshineError::audio_duration(100.0f).message(),
              "Audio duration must be between 0.1s and 64s, got 100s");
    EXPECT_EQ(MoonshineError::ort("boom").message(), "ORT error: boom");
    EXPECT_EQ(MoonshineError::io("gone").message(), "I/O error: gone");
    EXPECT_EQ(MoonshineError::shape("rank").message(), "Tensor shape error: rank");
    EXPECT_EQ(MoonshineError::invalid_state("x").message(), "Invalid state: x");
    EXPECT_EQ(MoonshineError::model_not_loaded().message(), "Model not loaded");
    // debug() gives the variant's name, with its argument in quotes if it has one, while message()
    // gives the sentence for users.
    EXPECT_EQ(MoonshineError::model_not_loaded().debug(), "ModelNotLoaded");
    EXPECT_EQ(MoonshineError::output_not_found("logits").debug(), "OutputNotFound(\"logits\")");
}

}  // namespace
}  // namespace tarsel

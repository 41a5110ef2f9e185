/*
 * Covers the streaming Moonshine engine from its two side files up to whole transcriptions. The
 * configuration and the binary token table are first parsed from bytes built in the tests, then
 * loaded from spoiled directories. The engine tests run five cooperating graphs on a generated
 * tone: audio passes the frontend in chunks, the encoder and adapter turn the frames into a
 * memory, and the decoder writes tokens from its cross keys. Since the fixture's sentence is
 * fixed, the tests can count graph runs, cut the text at known tokens and change decoding through
 * single configuration keys.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "ort_format.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarsel/engines/moonshine/bin_tokenizer.hpp"
#include "tarsel/engines/moonshine/streaming_config.hpp"
#include "tarsel/engines/moonshine/streaming_engine.hpp"

namespace tarsel {
namespace {

using sorvi::testing::LogCapture;
using sorvi::testing::read_file;
using sorvi::testing::TempDir;
using sorvi::testing::write_file;
using testing::copy_fixture;
using testing::engine_fixture;
using testing::family;
using testing::tone;

// The sentence holds a two-byte letter and the token "<>", which resembles a control token but has
// to survive decoding.
constexpr const char* kScripted = "Hello world caf\xC3\xA9<>! again";
// Base names without an extension, as a graph may be stored as ".onnx" or as ".ort".
constexpr const char* kGraphs[] = {"frontend", "encoder", "adapter", "cross_kv", "decoder_kv"};

// EXPECT reports a failed load, since ASSERT cannot be used in a function with a result. The
// engine is returned in either case.
MoonshineStreamingEngine loaded(const std::filesystem::path& dir) {
    MoonshineStreamingEngine engine;
    auto result = engine.load_model(dir);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
    return engine;
}

// A copy of the main fixture with some configuration keys replaced (null removes the key).
std::filesystem::path with_config(const TempDir& tmp, const nlohmann::json& changes) {
    // The copy lives inside `tmp`, so the caller has to keep `tmp` alive for as long as it uses
    // the returned path.
    auto dir = copy_fixture("moonshine_streaming", tmp);
    auto config = nlohmann::json::parse(read_file(dir / "streaming_config.json"));
    // A `changes` value that is itself null has no items, so the configuration is written back
    // with its content unchanged.
    for (auto& [key, value] : changes.items()) {
        if (value.is_null())
            config.erase(key);
        else
            config[key] = value;
    }
    write_file(dir / "streaming_config.json", config.dump());
    return dir;
}

// ---------------------------------------------------------------------------------------------
// Configuration and token table

TEST(StreamingConfig, FieldsAndDefaults) {
    // Parsing is lenient: a value of the wrong type or range reads as 0 and does not fail. The two
    // large numbers sit on either side of the limit: 9223372036854775807 is 2^63 - 1 and is kept,
    // 18446744073709551615 is 2^64 - 1 and is not. The token ids are signed, so -1 stays -1.
    auto config = StreamingConfig::parse(R"({
        "encoder_dim": 320, "decoder_dim": 5.0, "depth": "6", "nheads": -8, "head_dim": 18446744073709551615,
        "vocab_size": 9223372036854775807, "bos_id": -1, "eos_id": 2, "frame_len": 80, "c1": 640,
        "max_seq_len": 0, "unknown": 1})");
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->encoder_dim, 320u);
    EXPECT_EQ(config->decoder_dim, 0u);  // a float
    EXPECT_EQ(config->depth, 0u);        // a text
    EXPECT_EQ(config->nheads, 0u);       // negative for a size
    EXPECT_EQ(config->head_dim, 0u);     // beyond the signed 64-bit range
    EXPECT_EQ(config->vocab_size, 9223372036854775807u);
    EXPECT_EQ(config->bos_id, -1);
    EXPECT_EQ(config->eos_id, 2);
    EXPECT_EQ(config->frame_len, 80u);
    EXPECT_EQ(config->total_lookahead, 0u);
    EXPECT_EQ(config->c1, 640u);
    EXPECT_EQ(config->max_seq_len, 448u);  // 0 means the default

    // Valid JSON that is not an object gives the defaults, and so does an empty object. A syntax
    // error is what makes parse fail; zero sizes are refused later, when a model is loaded.
    auto not_object = StreamingConfig::parse("[1, 2]");
    ASSERT_TRUE(not_object.ok());
    EXPECT_EQ(not_object->debug(), StreamingConfig{}.debug());
    EXPECT_EQ(StreamingConfig::parse("{}")->max_seq_len, 448u);
    EXPECT_FALSE(StreamingConfig::parse("{\"depth\": ").ok());
}

TEST(StreamingConfig, LoadFailures) {
    struct Case {
        const char* name;
        nlohmann::json changes;
        const char* text;  // nullptr: the config file is replaced by `raw`
        const char* raw;
        const char* message;  // exact, or a prefix when it ends with a parser's text
    };
    // The first three cases all end as a size of 0, given directly, by a missing key or by a wrong
    // type, and so share one message. The fourth value, 2^40, is a valid number and is refused for
    // the size of the buffers it would need.
    const Case cases[] = {
        {"depth 0", {{"depth", 0}}, "", nullptr,
         "Tokenization error: Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0"},
        {"no decoder_dim", {{"decoder_dim", nullptr}}, "", nullptr,
         "Tokenization error: Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0"},
        {"vocab_size a text", {{"vocab_size", "16"}}, "", nullptr,
         "Tokenization error: Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0"},
        {"huge buffers", {{"d_model_frontend", 1099511627776}}, "", nullptr,
         "Tokenization error: Invalid streaming config: dimensions too large"},
        {"not JSON", {}, nullptr, "{\"depth\": 2,", "Tokenization error: Failed to parse streaming_config.json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto dir = with_config(tmp, c.changes);
        // The raw text replaces the file that with_config has just written, because broken JSON
        // cannot be expressed as a set of changed keys.
        if (c.raw) write_file(dir / "streaming_config.json", c.raw);
        MoonshineStreamingEngine engine;
        auto result = engine.load_model(dir);
        ASSERT_FALSE(result.ok());
        // Configuration errors are reported under the Tokenization kind, so the kind alone does
        // not tell them from a bad token table.
        EXPECT_EQ(family(result.error()).kind(), MoonshineError::Kind::Tokenization);
        EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
        EXPECT_FALSE(engine.is_loaded());
    }

    TempDir tmp;
    auto dir = copy_fixture("moonshine_streaming", tmp);
    std::filesystem::remove(dir / "streaming_config.json");
    auto missing = StreamingConfig::load(dir);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Model file not found: " + (dir / "streaming_config.json").string());
    // A directory of that name exists but cannot be read as a file, which separates the Io kind
    // from "not found".
    std::filesystem::create_directory(dir / "streaming_config.json");
    auto unreadable = StreamingConfig::load(dir);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().kind(), MoonshineError::Kind::Io);
}

TEST(BinTokenizer, Records) {
    std::string bytes;
    // Appended as a char, because the string literal "\0" would add nothing. The empty record
    // still takes an id, which keeps the later ids in step.
    bytes += '\0';                                  // id 0: empty
    bytes += "\x05" "Hello";                        // id 1
    // A first byte of 0x80 or more announces a second length byte. Here 0x82 gives 2, the second
    // byte adds 1 x 128, and 130 bytes of text follow.
    bytes += "\x82\x01" + std::string(130, 'x');    // id 2: 2 + 128 x 1 bytes
    bytes += "\x02" "<>";                           // id 3
    auto tokenizer = BinTokenizer::parse(bytes);
    ASSERT_EQ(tokenizer.size(), 4u);
    EXPECT_EQ(tokenizer.token(0), "");
    EXPECT_EQ(tokenizer.token(1), "Hello");
    EXPECT_EQ(tokenizer.token(2), std::string(130, 'x'));
    EXPECT_EQ(tokenizer.token(3), "<>");

    // Reading stops at a record cut short: a missing second length byte, or bytes running out.
    EXPECT_EQ(BinTokenizer::parse(std::string("\x01" "a" "\x85", 3)).size(), 1u);
    // The second record promises five bytes and has three, so it is dropped whole while the first
    // one stays. The literals are split because "a", "b" and "c" are hex digits and would be read
    // as part of the escape. The explicit count is the full six bytes.
    EXPECT_EQ(BinTokenizer::parse(std::string("\x01" "a" "\x05" "abc", 6)).size(), 1u);
    EXPECT_EQ(BinTokenizer::parse("").size(), 0u);
}

TEST(BinTokenizer, DecodeRules) {
    std::string bytes;
    // The position in this list is the id: 0 is "<unk>", 3 the control token, 4 and 5 the two
    // halves of one letter, 6 the bare marker. With eight entries, id 8 is the first one outside
    // the table.
    for (std::string token : {std::string("<unk>"), std::string("\xE2\x96\x81Hello"), std::string("<>"),
                              std::string("<|en|>"), std::string("\xC3"), std::string("\xA9"),
                              std::string("\xE2\x96\x81"), std::string("x")}) {
        // One length byte is enough because all of these tokens are shorter than 128 bytes.
        bytes += static_cast<char>(token.size());
        bytes += token;
    }
    auto tokenizer = BinTokenizer::parse(bytes);
    struct Case {
        const char* name;
        std::vector<std::int64_t> ids;
        const char* text;
    };
    // The bytes of all tokens have to be joined before the text is checked as UTF-8. Ids 4 and 5
    // together give C3 A9, one letter, while id 4 between two "x" is no valid character and is
    // replaced.
    const Case cases[] = {
        {"control tokens are dropped, a two-byte <> is not", {0, 1, 3, 2}, "Hello<>"},
        {"bytes join across tokens", {1, 4, 5}, "Hello\xC3\xA9"},
        {"a lone byte becomes the replacement character", {7, 4, 7}, "x\xEF\xBF\xBDx"},
        {"ids outside the table are ignored", {1, 8, 99, -1}, "Hello"},
        {"markers become spaces, trimmed at the ends", {6, 7, 6, 7, 6}, "x x"},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    }
}

TEST(BinTokenizer, LoadFailures) {
    TempDir tmp;
    auto missing = BinTokenizer::load(tmp.path());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Tokenizer file not found: " + (tmp / "tokenizer.bin").string());
    // An empty file parses to a table of size 0 without an error; load is the step that refuses
    // it.
    write_file(tmp / "tokenizer.bin", "");
    auto empty = BinTokenizer::load(tmp.path());
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "Tokenization error: No tokens found in tokenizer.bin");
    std::filesystem::remove(tmp / "tokenizer.bin");
    std::filesystem::create_directory(tmp / "tokenizer.bin");
    auto unreadable = BinTokenizer::load(tmp.path());
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().kind(), MoonshineError::Kind::Io);
}

// ---------------------------------------------------------------------------------------------
// The engine

TEST(MoonshineStreamingEngine, TranscribesTheScriptWithoutSegments) {
    // Two seconds are enough for the script to reach its end token, so the text here is complete
    // and not cut by the budget.
    auto engine = loaded(engine_fixture("moonshine_streaming"));
    auto result = engine.transcribe_samples(tone(32000));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result->text, kScripted);
    EXPECT_FALSE(result->segments.has_value());
}

TEST(MoonshineStreamingEngine, ChunksBudgetAndEmptyMemory) {
    auto engine = loaded(engine_fixture("moonshine_streaming"));
    struct Run {
        std::size_t samples;
        const char* text;
        std::uint64_t frontend_runs;
        std::uint64_t decoder_runs;
    };
    // The frontend runs once per started chunk of 1280 samples: 16000 / 1280 = 12.5 gives 13 runs,
    // 32000 / 1280 gives 25. The token budget is 6.5 per second, rounded up. At 2 s it would be
    // 13, but the decoder stops after 11 runs: ten tokens of text and one more that returns the
    // end token.
    const Run runs[] = {
        {0, "", 0, 0},
        {479, "", 1, 0},                          // no frame, so no memory: the decoder never runs
        {1280, "Hello", 1, 1},                    // one chunk; 0.08 s allows ceil(0.52) = 1 token
        {1281, "Hello", 2, 1},                    // 1280 then 1
        {1600, "Hello", 2, 1},                    // 0.1 s: 1 token
        {16000, "Hello world caf\xC3\xA9<>", 13, 7},  // 1 s: ceil(6.5) = 7 tokens
        {32000, kScripted, 25, 11},               // 2 s: the end token comes first, at step 10
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.samples);
        // The same engine handles all the runs and its counters add up, so differences are
        // compared. The reuse also shows that nothing from one recording leaks into the text of
        // the next.
        const auto before = engine.session_timing();
        auto result = engine.transcribe_samples(tone(r.samples));
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->text, r.text);
        const auto after = engine.session_timing();
        EXPECT_EQ(after.frontend.runs - before.frontend.runs, r.frontend_runs);
        EXPECT_EQ(after.decoder_kv.runs - before.decoder_kv.runs, r.decoder_runs);
        // Encoder, adapter and cross keys run once per recording that has frames.
        EXPECT_EQ(after.encoder.runs - before.encoder.runs, r.decoder_runs ? 1u : 0u);
    }
}

TEST(MoonshineStreamingEngine, ConfigurationShapesDecoding) {
    struct Case {
        const char* name;
        nlohmann::json changes;
        const char* text;
    };
    // 2 s of audio allow 13 tokens, and max_seq_len 5 lowers that. The cut falls between the two
    // bytes of the accented letter, so the lone first byte becomes the replacement character. In
    // the last case the first token the decoder picks is already the end token, and the result is
    // an empty text, not an error.
    const Case cases[] = {
        {"max_seq_len caps the tokens", {{"max_seq_len", 5}}, "Hello world caf\xEF\xBF\xBD"},
        {"max_seq_len absent is 448", {{"max_seq_len", nullptr}}, kScripted},
        {"the end token at the first step", {{"eos_id", 3}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the engine, so the directory object outlives the engine that was loaded
        // from it.
        TempDir tmp;
        auto engine = loaded(with_config(tmp, c.changes));
        auto result = engine.transcribe_samples(tone(32000));
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->text, c.text);
    }
}

TEST(MoonshineStreamingEngine, OrtFilesAreUsedWhenPresent) {
    TempDir tmp;
    auto dir = copy_fixture("moonshine_streaming", tmp);
    for (const char* graph : kGraphs) {
        // The ".onnx" source is removed after the conversion, so the load below can succeed
        // through the ".ort" files alone.
        testing::convert_to_ort(dir / (std::string(graph) + ".onnx"), dir / (std::string(graph) + ".ort"));
        std::filesystem::remove(dir / (std::string(graph) + ".onnx"));
    }
    {
        LogCapture logs;
        auto engine = loaded(dir);
        EXPECT_TRUE(logs.contains("Loading session 'decoder_kv' from " + (dir / "decoder_kv.ort").string() +
                                  " (threads=0)"));
        auto result = engine.transcribe_samples(tone(32000));
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->text, kScripted);
    }
    // With both files present the ".ort" one is taken, even when the ".onnx" one would work.
    std::filesystem::copy_file(engine_fixture("moonshine_streaming") / "encoder.onnx", dir / "encoder.onnx");
    // The intact "encoder.onnx" lies beside the damaged ".ort" file. The failed load therefore
    // shows both the preference and that there is no second try with the other format.
    testing::truncate_file(dir / "encoder.ort");
    MoonshineStreamingEngine engine;
    auto result = engine.load_model(dir);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(family(result.error()).kind(), MoonshineError::Kind::Ort);
}

TEST(MoonshineStreamingEngine, LoadFailures) {
    struct Case {
        const char* name;
        void (*spoil)(const std::filesystem::path&);
        MoonshineError::Kind kind;
        std::string message;  // exact, {} is the directory; empty: any text
    };
    // A missing graph is reported with both accepted names and the directory, while the side files
    // are reported with their full path. The two damaged graphs have no expected text because it
    // comes from ONNX Runtime.
    const Case cases[] = {
        {"missing graph", [](auto& d) { std::filesystem::remove(d / "adapter.onnx"); },
         MoonshineError::Kind::ModelNotFound, "Model file not found: adapter.ort or adapter.onnx not found in {}"},
        {"missing config", [](auto& d) { std::filesystem::remove(d / "streaming_config.json"); },
         MoonshineError::Kind::ModelNotFound, "Model file not found: {}/streaming_config.json"},
        {"missing tokenizer", [](auto& d) { std::filesystem::remove(d / "tokenizer.bin"); },
         MoonshineError::Kind::TokenizerNotFound, "Tokenizer file not found: {}/tokenizer.bin"},
        {"empty tokenizer", [](auto& d) { write_file(d / "tokenizer.bin", ""); }, MoonshineError::Kind::Tokenization,
         "Tokenization error: No tokens found in tokenizer.bin"},
        {"truncated graph", [](auto& d) { testing::truncate_file(d / "decoder_kv.onnx"); },
         MoonshineError::Kind::Ort, ""},
        {"graph that is no model", [](auto& d) { write_file(d / "frontend.onnx", "not a model"); },
         MoonshineError::Kind::Ort, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto dir = copy_fixture("moonshine_streaming", tmp);
        c.spoil(dir);
        MoonshineStreamingEngine engine;
        auto result = engine.load_model(dir);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(family(result.error()).kind(), c.kind);
        if (!c.message.empty()) {
            std::string expected = c.message;
            // The directory is created anew for each case, so its path is put in for the
            // placeholder here. Messages without a placeholder are compared as they stand.
            if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, dir.string());
            EXPECT_EQ(result.error().message(), expected);
        }
        EXPECT_FALSE(engine.is_loaded());
    }
}

TEST(MoonshineStreamingEngine, BadGraphsFailTranscriptionWithFamilyErrors) {
    struct Case {
        const char* fixture;
        MoonshineError::Kind kind;
        const char* message;
    };
    // These messages are the engine's own and are compared in full. In the first case the encoder
    // returns 65 frames where the window starting at 0 needs 66, and the engine refuses to read
    // past the end.
    const Case cases[] = {
        {"moonshine_streaming_short_encoder", MoonshineError::Kind::InvalidState,
         "Invalid state: Encoder window misaligned: start=0, new_frames=66, total=65"},
        {"moonshine_streaming_missing_memory", MoonshineError::Kind::OutputNotFound, "Model output not found: memory"},
        {"moonshine_streaming_4d_cross", MoonshineError::Kind::InvalidState,
         "Invalid state: Expected 5D cross KV tensor, got 4D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // The broken graphs load normally, and the fault appears while a recording is processed.
        // The model stays loaded after it.
        auto engine = loaded(engine_fixture(c.fixture));
        auto result = engine.transcribe_samples(tone(32000));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(family(result.error()).kind(), c.kind);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_TRUE(engine.is_loaded());
    }
}

TEST(MoonshineStreamingEngine, NotLoadedIsAPlainText) {
    MoonshineStreamingEngine engine;
    auto result = engine.transcribe_samples(tone(16000));
    ASSERT_FALSE(result.ok());
    // There is no family error inside this one, so code that handles it has to check for null
    // before asking for a kind.
    EXPECT_EQ(result.error().family(), nullptr);
    EXPECT_EQ(result.error().message(), "Streaming model not loaded");
    // The rate can be read without a model, and it is the 6.5 used for the token budget.
    EXPECT_FLOAT_EQ(engine.tokens_per_second(), 6.5f);
}

TEST(MoonshineStreamingEngine, FailedLoadLeavesTheEngineEmpty) {
    auto engine = loaded(engine_fixture("moonshine_streaming"));
    TempDir empty;
    // The first model is not kept when the second load fails, and the stored path is cleared with
    // it.
    ASSERT_FALSE(engine.load_model(empty.path()).ok());
    EXPECT_FALSE(engine.is_loaded());
    EXPECT_FALSE(engine.model_path().has_value());
}

TEST(MoonshineStreamingEngine, LogLines) {
    LogCapture logs;
    auto dir = engine_fixture("moonshine_streaming");
    {
        auto engine = loaded(dir);
        // The whole configuration is compared as one line, so a new field or a change in the order
        // of fields has to be repeated here.
        EXPECT_TRUE(logs.contains(
            "Loaded streaming config: StreamingConfig { encoder_dim: 8, decoder_dim: 6, depth: 2, nheads: 2, "
            "head_dim: 4, vocab_size: 16, bos_id: 1, eos_id: 2, frame_len: 80, total_lookahead: 3, "
            "d_model_frontend: 3, c1: 5, c2: 7, max_seq_len: 448 }"));
        for (const char* graph : kGraphs)
            EXPECT_TRUE(logs.contains(fmt::format("Loading session '{}' from {} (threads=0)", graph,
                                                  (dir / (std::string(graph) + ".onnx")).string())));
        EXPECT_TRUE(logs.contains("Loaded 16 tokens from " + (dir / "tokenizer.bin").string()));
        EXPECT_TRUE(logs.contains("Loaded streaming model from " + dir.string()));
        auto loaded_line = logs.find("Loaded Moonshine streaming model from " + dir.string());
        ASSERT_EQ(loaded_line.size(), 1u);
        EXPECT_EQ(loaded_line[0].target, "tarsel::engines::moonshine::streaming_engine");

        ASSERT_TRUE(engine.transcribe_samples(tone(32000)).ok());
        EXPECT_TRUE(logs.contains("Transcribing 32000 samples (2s) with streaming model"));
        // Total and stable are equal although the configuration has a lookahead of 3: for a
        // complete recording no frames are held back at the end.
        EXPECT_TRUE(logs.contains("encode: total=66, stable=66, new=66, window_start=0, window_size=66"));
        EXPECT_TRUE(logs.contains("encode: cross KV invalidated, memory_len=66"));
        EXPECT_TRUE(logs.contains("compute_cross_kv: cross_len=66"));
        // The budget is 2 s x 6.5 = 13 tokens. Steps count from 0, so an end token at step 10
        // leaves ten generated tokens; the end token itself is not counted.
        EXPECT_TRUE(logs.contains("generate: 2s audio, memory_len=66, max_tokens=13"));
        EXPECT_TRUE(logs.contains("EOS reached at step 10"));
        EXPECT_TRUE(logs.contains("Generated 10 tokens"));
    }
    // Written when the engine above went out of scope, without an explicit call to unload_model.
    EXPECT_TRUE(logs.contains("Unloading Moonshine streaming model"));

    MoonshineStreamingEngine empty;
    LogCapture quiet;
    // There is no model to release, so the call must not write a line.
    empty.unload_model();
    EXPECT_TRUE(quiet.records().empty());
}

}  // namespace
}  // namespace tarsel

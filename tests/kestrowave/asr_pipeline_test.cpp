/*
 * Runs AsrManager from raw samples or audio clips to text, confidence, token timings and progress,
 * first on in-memory fake models, then on compiled fixture models. Audio passes through a
 * preprocessor, an encoder and a decoder and joint pair; the fakes record what reached them. Tests
 * on fakes set the joint's script or its dropDuration switch before transcribing and read the
 * records afterwards. Fixture tests write token ids into the sample values, so the expected text
 * follows from the audio. Frame numbers rest on 1280 samples per encoder frame, 0.08 s at 16 kHz.
 * A last group checks defaults, error texts and JSON without a model.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kestrowave/asr/asr_manager.hpp"
#include "kestrowave/engine_fakes.hpp"
#include "kestrowave/fixture_models.hpp"
#include "log/log.hpp"

namespace kestrowave {
namespace {

namespace fs = std::filesystem;
using testing::array_of;
using testing::FakeDecoder;
using testing::FakeJoint;
using testing::FakeModel;

// U+2581 is the mark SentencePiece vocabularies put in front of a piece that starts a word. The
// expected timing tokens below show it turned into a space, as in " hel".
const std::string kWord = "\u2581";

// Stands in for the mel model and notes the audio length and buffer size it was given. The
// declared signal shape is one fixed window of 240000 samples, so shorter audio has to arrive
// padded while audio_length tells how much of it counts. The mel output has the same 188 frames
// whatever the length, because 240000 / 1280 = 187.5 rounds up to 188.
class FakePreprocessor : public FakeModel {
public:
    FakePreprocessor()
        : FakeModel({{"audio_signal", MultiArrayDataType::float32, true, "float32", {1, 240000}},
                     {"audio_length", MultiArrayDataType::int32, true, "int32", {1}}}) {}
    // Both values describe the latest run and stay at -1 until there is one, so a test can't
    // mistake a model that never ran for one that got zero samples.
    std::int64_t audioLength = -1;
    std::int64_t signalLength = -1;
    std::vector<std::int64_t> audioLengths;  // every run's
    Result<std::shared_ptr<FeatureProvider>> prediction(const FeatureProvider& in, const PredictionOptions&) override {
        ++runs;
        audioLength = static_cast<std::int64_t>(in.featureValue("audio_length")->get(0));
        audioLengths.push_back(audioLength);
        signalLength = in.featureValue("audio_signal")->shape()[1];
        auto out = std::make_shared<DictionaryFeatureProvider>();
        out->set("mel", array_of({1, 1, 188}));
        return std::shared_ptr<FeatureProvider>(out);
    }
};

// Declares the inputs it is given by name, which is what makeEncoderInput matches against. It
// reports 188 valid frames for any audio, so a smaller frame count seen at the joint must come
// from the manager's own limit and not from this model.
class FakeEncoder : public FakeModel {
public:
    explicit FakeEncoder(std::vector<std::string> inputs = {"mel"}) : FakeModel({}) {
        for (auto& n : inputs) inputs_.push_back({n, MultiArrayDataType::float32, true, "float32", {}});
    }
    std::vector<std::string> received;
    Result<std::shared_ptr<FeatureProvider>> prediction(const FeatureProvider& in, const PredictionOptions&) override {
        ++runs;
        received = in.featureNames();
        auto out = std::make_shared<DictionaryFeatureProvider>();
        out->set("encoder", testing::encoder_output(188));
        auto length = array_of({1}, MultiArrayDataType::int32);
        length->set(0, 188);
        out->set("encoder_length", length);
        return std::shared_ptr<FeatureProvider>(out);
    }
};

// Wires a manager to fakes that the test also holds through shared pointers, so scripts set on
// them after construction still take effect and their records can be read once transcribe returns.
// The constructor drops the result of initialize; a failure there would show up at the first
// transcribe call instead.
struct Fakes {
    std::shared_ptr<FakePreprocessor> pre = std::make_shared<FakePreprocessor>();
    std::shared_ptr<FakeEncoder> enc = std::make_shared<FakeEncoder>();
    std::shared_ptr<FakeDecoder> dec = std::make_shared<FakeDecoder>();
    std::shared_ptr<FakeJoint> joint = std::make_shared<FakeJoint>();
    AsrManager manager;

    Fakes() {
        AsrModels models;
        models.preprocessor = pre;
        models.encoder = enc;
        models.decoder = dec;
        models.joint = joint;
        // Ids 11 and 13 start words and 12 continues one, so 11, 12, 13 reads "hello world". Ids
        // such as 99 and 500 are left out on purpose, for the tests of unknown tokens.
        models.vocabulary = {{11, kWord + "hel"}, {12, "lo"}, {13, kWord + "world"}, {14, ""}};
        (void)manager.initialize(models);
    }
    // The highest encoder frame the joint was asked about. It dereferences the maximum directly,
    // so the joint must have run at least once before this is called.
    std::int64_t last_frame() const { return *std::max_element(joint->frames.begin(), joint->frames.end()); }
};

// The length passed to the model is rounded up to a whole frame as long as the result fits the
// 240000-sample window. 16000 samples are 12.5 frames, so 13 frames or 16640 samples are passed.
// 239361 samples would round up to 188 * 1280 = 240640, which is too long, so the length stays as
// it is, yet the part frame still counts and 188 frames are decoded. The duration comes from the
// unpadded sample count.
TEST(AsrPipeline, PaddingAudioLengthAndValidFrames) {
    struct Case {
        std::int64_t n, audioLength, validFrames;
    };
    for (const Case& k : std::vector<Case>{{16000, 16640, 13},
                                           {17920, 17920, 14},
                                           {239360, 239360, 187},
                                           {239361, 239361, 188},
                                           {240000, 240000, 188}}) {
        // A new set of fakes per case, because the joint's frame list grows over runs and
        // last_frame would otherwise see frames of earlier cases.
        Fakes f;
        std::vector<float> samples(static_cast<std::size_t>(k.n), 0.0f);
        auto r = f.manager.transcribe(std::span<const float>(samples), AudioSource::system);
        ASSERT_TRUE(r) << k.n << ": " << r.error().description;
        EXPECT_EQ(f.pre->audioLength, k.audioLength) << k.n;
        EXPECT_EQ(f.pre->signalLength, 240000);
        EXPECT_EQ(f.last_frame(), k.validFrames - 1) << k.n;
        EXPECT_DOUBLE_EQ(r->duration, static_cast<double>(k.n) / 16000.0);
    }
}

TEST(AsrPipeline, InputChecksComeBeforeAnyWork) {
    // The span is empty as well, so this also fixes the order of the checks: a missing initialize
    // is reported before audio that is too short.
    AsrManager bare;
    auto none = bare.transcribe(std::span<const float>(), AudioSource::system);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().description, "AsrManager not initialized. Call initialize() first.");

    Fakes f;
    // One sample under the 16000 minimum. The run count below shows that the refusal comes before
    // the preprocessor is touched.
    std::vector<float> shortSamples(15999);
    auto tooShort = f.manager.transcribe(std::span<const float>(shortSamples), AudioSource::system);
    ASSERT_FALSE(tooShort);
    EXPECT_EQ(tooShort.error().description,
              "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
    EXPECT_EQ(f.pre->runs, 0);
}

// Progress values of a stream until it ends; the end's error text, if any, last.
std::vector<std::string> drain(const ProgressStreamRef& stream) {
    // Values are kept as std::to_string text so that progress and an error message fit in one list
    // and compare exactly to six decimals. A stream that neither ends nor delivers within two
    // seconds adds "timeout", which makes the comparison fail instead of hanging the test.
    std::vector<std::string> seen;
    for (double v = 0;;) {
        auto next = stream->next(v, std::chrono::milliseconds(2000));
        if (next == ProgressStream::Next::value) {
            seen.push_back(std::to_string(v));
            continue;
        }
        if (next == ProgressStream::Next::failed) seen.push_back(stream->error()->description);
        if (next == ProgressStream::Next::timeout) seen.push_back("timeout");
        return seen;
    }
}

// One sample more than a single window holds. The first window takes 186 whole frames, 186 * 1280
// = 238080 samples. The second starts at frame 160, sample 204800, and gets the remaining 240001 -
// 204800 = 35201 samples, so the two overlap. Progress is the end of the finished window over the
// total, 238080 / 240001.
TEST(AsrPipeline, LongBuffersAreWindowedWithProgress) {
    Fakes f;
    // The stream is requested before transcribe and drained after it has returned, so the values
    // must be kept until they are read.
    auto stream = f.manager.transcriptionProgressStream();
    std::vector<float> samples(240001);
    auto r = f.manager.transcribe(std::span<const float>(samples), AudioSource::system);
    ASSERT_TRUE(r) << r.error().description;
    EXPECT_EQ(f.pre->audioLengths, (std::vector<std::int64_t>{238080, 35201}));
    EXPECT_EQ(f.pre->signalLength, 240000);
    EXPECT_DOUBLE_EQ(r->duration, 240001.0 / 16000.0);
    EXPECT_EQ(drain(stream), (std::vector<std::string>{std::to_string(0.0), std::to_string(238080.0 / 240001.0),
                                                       std::to_string(1.0)}));
    // The windowing decodes with a state of its own; the manager's are primed afterwards as usual.
    EXPECT_FLOAT_EQ(static_cast<float>(f.manager.decoderState(AudioSource::microphone).hiddenState->get(0)), 1.0f);

    Fakes g;
    // Without a duration output decoding can't advance, so the first window fails. The stream must
    // then end with the same error that transcribe returns, after the starting 0 and with no
    // further progress value.
    g.joint->dropDuration = true;
    auto failing = g.manager.transcriptionProgressStream();
    auto failed = g.manager.transcribe(std::span<const float>(samples), AudioSource::system);
    ASSERT_FALSE(failed);
    EXPECT_EQ(drain(failing), (std::vector<std::string>{std::to_string(0.0), failed.error().description}));
    EXPECT_EQ(g.pre->runs, 1);  // the first window's failure ends it
}

TEST(AsrPipeline, TextConfidenceAndTimings) {
    struct Case {
        std::string name;
        std::map<std::int64_t, std::vector<testing::JointAnswer>> script;
        std::string text;
        float confidence;
        std::vector<std::string> timingTokens;
    };
    // Confidence is the mean token probability with a floor of 0.1: "words" gives (0.8 + 0.9 +
    // 1.0) / 3 = 0.9, while "low" averages 0.03 and is raised to 0.1. An id without a vocabulary
    // entry adds nothing to the text but keeps a timing named token_500, and the result with empty
    // text gets 0.1 despite the token's 0.9. The text loses its leading space; the timing tokens
    // keep theirs.
    std::vector<Case> cases{
        {"no tokens", {}, "", 0.1f, {}},
        {"unknown ids", {{2, {{500, 0.9f, 1}}}}, "", 0.1f, {"token_500"}},
        {"words", {{2, {{11, 0.8f, 1}}}, {5, {{12, 0.9f, 1}}}, {9, {{13, 1.0f, 1}}}}, "hello world", 0.9f,
         {" hel", "lo", " world"}},
        {"low", {{2, {{11, 0.02f, 1}}}, {4, {{12, 0.04f, 1}}}}, "hello", 0.1f, {" hel", "lo"}},
        {"high", {{2, {{11, 1.0f, 1}}}, {4, {{12, 1.0f, 1}}}}, "hello", 1.0f, {" hel", "lo"}},
    };
    for (const Case& k : cases) {
        Fakes f;
        f.joint->script = k.script;
        std::vector<float> samples(32000);
        auto r = f.manager.transcribe(std::span<const float>(samples), AudioSource::system);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->text, k.text) << k.name;
        EXPECT_NEAR(r->confidence, k.confidence, 1e-6) << k.name;
        // The timings must be present even when there are no tokens, as an empty list and not as a
        // missing value.
        ASSERT_TRUE(r->tokenTimings) << k.name;
        std::vector<std::string> tokens;
        for (auto& t : *r->tokenTimings) tokens.push_back(t.token);
        EXPECT_EQ(tokens, k.timingTokens) << k.name;
        EXPECT_FALSE(r->performanceMetrics);
        EXPECT_GE(r->processingTime, 0.0);
    }
}

TEST(AsrPipeline, BuildTokenTimingsTable) {
    Fakes f;
    struct Case {
        std::vector<std::int64_t> frames, durations;
        std::vector<std::pair<double, double>> spans;
    };
    // A frame lasts 0.08 s, so frame 3 starts at 0.24. Without durations a token ends where the
    // next one starts (frame 5, 0.4) and the last one gets a single frame. With durations the end
    // is start plus duration: 3 + 1 = 4 gives 0.32. A duration of 0, or two tokens on the same
    // frame, still gives one frame, so an end never equals its start here.
    std::vector<Case> cases{
        {{3, 5}, {}, {{0.24, 0.4}, {0.4, 0.48}}},
        {{3, 5}, {2, 0}, {{0.24, 0.4}, {0.4, 0.48}}},
        {{3, 5}, {1, 1}, {{0.24, 0.32}, {0.4, 0.48}}},
        {{4, 4}, {}, {{0.32, 0.4}, {0.32, 0.4}}},
    };
    for (const Case& k : cases) {
        auto t = f.manager.buildTokenTimings({11, 12}, k.frames, {0.5f, 0.6f}, k.durations);
        ASSERT_EQ(t.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_NEAR(t[i].startTime, k.spans[i].first, 1e-9);
            EXPECT_NEAR(t[i].endTime, k.spans[i].second, 1e-9);
        }
    }
    // Input out of time order comes back sorted by frame, with id and text moving along with their
    // frame. Below, a frame count that differs from the token count gives an empty list and not a
    // partial one.
    auto sorted = f.manager.buildTokenTimings({12, 11}, {5, 3}, {0.5f, 0.6f}, {});
    EXPECT_EQ(sorted[0].tokenId, 11);
    EXPECT_EQ(sorted[0].token, " hel");
    EXPECT_TRUE(f.manager.buildTokenTimings({11, 12}, {1}, {0.5f, 0.6f}, {}).empty());
    EXPECT_TRUE(f.manager.buildTokenTimings({}, {}, {}, {}).empty());
}

TEST(AsrPipeline, AssembleTranscriptText) {
    Fakes f;
    // The placeholder text and id 0 must not survive: the assembled timings take both from the id
    // list and the vocabulary. Id 99 is unknown, so its text and its timing b are dropped
    // together, which keeps the later timing lined up with id 11.
    TokenTiming a{"x", 0, 0.1, 0.2, 0.5f}, b{"y", 0, 0.3, 0.4, 0.6f};
    auto [text, timings] = f.manager.assembleTranscriptText({13, 99, 11}, {a, b, a});
    EXPECT_EQ(text, "world hel");
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].token, " world");
    EXPECT_EQ(timings[0].tokenId, 13);
    EXPECT_EQ(timings[1].tokenId, 11);
    auto [empty, none] = f.manager.assembleTranscriptText({}, {});
    EXPECT_EQ(empty, "");
    EXPECT_TRUE(none.empty());
    // With fewer timings than ids the text still uses both ids, and just the timing that exists is
    // returned.
    auto [fewer, one] = f.manager.assembleTranscriptText({11, 12}, {a});
    EXPECT_EQ(fewer, "hello");
    EXPECT_EQ(one.size(), 1u);
}

// Each declared encoder input is looked up in the preprocessor output first and then in the
// preprocessor's own input. Comparing pointers shows that the length array is passed on as the
// same object, and that the output provider itself is returned when it already covers the
// encoder's inputs. A name found in neither place is an error that lists what both providers
// offer.
TEST(AsrPipeline, EncoderInputsFallBackToThePreprocessorInput) {
    Fakes f;
    auto pre = std::make_shared<DictionaryFeatureProvider>();
    pre->set("mel", array_of({1}));
    auto input = std::make_shared<DictionaryFeatureProvider>();
    auto length = array_of({1}, MultiArrayDataType::int32);
    input->set("audio_length", length);
    input->set("audio_signal", array_of({1}));
    FakeEncoder both({"mel", "audio_length"});
    auto in = f.manager.makeEncoderInput(both, pre, input);
    ASSERT_TRUE(in);
    EXPECT_EQ(in.value()->featureValue("audio_length"), length);
    FakeEncoder only({"mel"});
    EXPECT_EQ(f.manager.makeEncoderInput(only, pre, input).value(), pre);
    FakeEncoder unknown({"mel", "speaker"});
    auto missing = f.manager.makeEncoderInput(unknown, pre, input);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description,
              "ASR processing failed: Missing required encoder input: speaker. Available inputs: mel, "
              "fallback inputs: audio_length, audio_signal");
}

TEST(AsrPipeline, SuccessPrimesBothStatesAndFailureNeither) {
    Fakes f;
    std::vector<float> samples(32000);
    ASSERT_TRUE(f.manager.transcribe(std::span<const float>(samples), AudioSource::system));
    // Priming runs once per state on token 0 after the transcription.
    ASSERT_GE(f.dec->tokens.size(), 2u);
    // The last two decoder calls belong to the priming, one for each source's state. The audio was
    // transcribed as system, so a changed microphone state proves that the source not in use is
    // primed too.
    EXPECT_EQ(f.dec->tokens[f.dec->tokens.size() - 1], 0);
    EXPECT_EQ(f.dec->tokens[f.dec->tokens.size() - 2], 0);
    EXPECT_FLOAT_EQ(static_cast<float>(f.manager.decoderState(AudioSource::microphone).hiddenState->get(0)), 1.0f);

    Fakes g;
    g.joint->dropDuration = true;
    // Read after construction, so decoder runs made while initializing don't count towards the
    // difference below.
    int before = g.dec->runs;
    ASSERT_FALSE(g.manager.transcribe(std::span<const float>(samples), AudioSource::system));
    EXPECT_EQ(g.dec->runs, before + 1);  // only the decoder's own priming
    EXPECT_FLOAT_EQ(static_cast<float>(g.manager.decoderState(AudioSource::microphone).hiddenState->get(0)), 0.0f);
}

// ---- the fixture repositories, end to end through the compiled models

fs::path repo(const std::string& name) { return fs::path(SORVI_FIXTURE_DIR) / "kestrowave" / name; }

// Writes each token as one full frame of a constant sample value, token / 32768, which floats hold
// exactly. Token 11 at frame 2 fills samples 2560 to 3839 with 11 / 32768. The write is unchecked,
// so total must be at least (frame + 1) * 1280 for the highest frame.
std::vector<float> token_buffer(std::size_t total, std::vector<std::pair<int, int>> tokens) {
    std::vector<float> samples(total, 0.0f);
    for (auto [frame, token] : tokens)
        for (int i = 0; i < 1280; ++i) samples[static_cast<std::size_t>(frame * 1280 + i)] = static_cast<float>(token) / 32768.0f;
    return samples;
}

TEST(AsrPipeline, FixtureRepositoriesEndToEnd) {
    struct Case {
        std::string repo;
        std::string text;   // expected text, or
        std::string error;  // expected error
        float confidence = 0.9f;
    };
    // A case with an error text expects failure and compares only the start of the message, so a
    // text may stop before a variable tail, as the speaker_embedding one does. Index 7 in the last
    // case lies beyond the five default duration bins. The other repositories vary layouts and
    // types and must still give the same words.
    std::vector<Case> cases{
        {"parakeet-tdt-0.6b-v3-coreml", "hello world", ""},
        {"frame-major", "hello world", ""},
        {"encoder-reads-input", "hello world", ""},
        {"projection-1x1x640", "hello world", ""},
        {"high-probability", "hello world", "", 1.0f},
        {"int64-token-id", "hello world", ""},
        {"encoder-needs-unknown", "", "ASR processing failed: Missing required encoder input: speaker_embedding"},
        {"no-encoder-length", "", "ASR processing failed: Invalid encoder output length"},
        {"no-joint-duration", "", "ASR processing failed: Joint decision output missing duration"},
        {"projection-1x640", "", "ASR processing failed: Invalid decoder projection rank: [1, 640]"},
        {"bad-duration", "", "ASR processing failed: Duration bin index out of range: 7"},
    };
    auto samples = token_buffer(32000, {{2, 11}, {5, 12}, {9, 13}});
    for (const Case& k : cases) {
        auto models = testing::load_fixture_models(k.repo);
        ASSERT_TRUE(models) << k.repo << ": " << models.error();
        AsrManager manager;
        ASSERT_TRUE(manager.initialize(models.value()));
        auto r = manager.transcribe(std::span<const float>(samples), AudioSource::system);
        if (k.error.empty()) {
            ASSERT_TRUE(r) << k.repo << ": " << r.error().description;
            EXPECT_EQ(r->text, k.text) << k.repo;
            EXPECT_NEAR(r->confidence, k.confidence, 1e-6) << k.repo;
            ASSERT_EQ(r->tokenTimings->size(), 3u);
            // The second token sits on frame 5, and 5 * 0.08 = 0.4 s.
            EXPECT_NEAR((*r->tokenTimings)[1].startTime, 0.4, 1e-9);
            EXPECT_DOUBLE_EQ(r->duration, 2.0);
            // A second transcription on the primed state gives the same.
            auto again = manager.transcribe(std::span<const float>(samples), AudioSource::system);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->text, k.text);
        } else {
            ASSERT_FALSE(r) << k.repo;
            EXPECT_EQ(r.error().description.rfind(k.error, 0), 0u) << r.error().description;
        }
    }
}

TEST(AsrPipeline, FilesOfEveryRateAndChannelCountAreConverted) {
    auto models = testing::load_fixture_models("parakeet-tdt-0.6b-v3-coreml");
    ASSERT_TRUE(models) << models.error();
    AsrManager manager;
    ASSERT_TRUE(manager.initialize(models.value()));
    const auto clips = repo("clips");
    struct Case {
        const char* clip;
        const char* text;
    };
    // The 8 kHz and stereo clips have to come through conversion without an error; an empty text
    // counts as success there, so this loop checks the result before the text.
    for (const Case& k : std::vector<Case>{{"hello_world.wav", "hello world"},
                                          {"window.wav", "hel world"},
                                          {"long.wav", "hel"},  // 16 s: windowed in memory
                                          {"rate_8k.wav", ""},
                                          {"stereo.wav", ""}}) {
        auto r = manager.transcribe(clips / k.clip, AudioSource::system);
        ASSERT_TRUE(r) << k.clip << ": " << r.error().description;
        EXPECT_EQ(r->text, k.text) << k.clip;
    }
}

TEST(AsrPipeline, StreamedFilesLeaveNoTemporaryFileBehind) {
    sorvi::testing::TempDir tmp;
    // Declared after the directory and so destroyed before it, which means the environment change
    // is undone while the folder still exists.
    sorvi::testing::ScopedEnv env;
    env.set("TMPDIR", tmp.path().string());
    // Only the engine's own: other libraries keep files of their own in the temporary folder.
    auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (auto name = e.path().filename().string(); name.rfind("kestrowave-", 0) == 0) names.push_back(name);
        return names;
    };
    ASRConfig everyFile = ASRConfig::defaultConfig();
    // A threshold of 0 sends even these short clips down the streamed path, which the default of
    // 480000 would keep them from.
    everyFile.streamingThreshold = 0;
    const auto clips = repo("clips");
    struct Case {
        const char* repository;
        const char* clip;
        std::string outcome;  // the text, or the error's start
        bool ok;
    };
    for (const Case& k : std::vector<Case>{
             {"parakeet-tdt-0.6b-v3-coreml", "hello_world.wav", "hello world", true},
             {"parakeet-tdt-0.6b-v3-coreml", "short.wav",
              "Invalid audio data provided. Must be at least 1 second of 16kHz audio.", false},
             {"parakeet-tdt-0.6b-v3-coreml", "empty.wav",
              "Invalid audio data provided. Must be at least 1 second of 16kHz audio.", false},
             {"no-encoder-length", "hello_world.wav", "ASR processing failed: Invalid encoder output length", false},
         }) {
        auto models = testing::load_fixture_models(k.repository);
        ASSERT_TRUE(models) << models.error();
        AsrManager manager(everyFile);
        ASSERT_TRUE(manager.initialize(models.value()));
        auto r = manager.transcribe(clips / k.clip, AudioSource::system);
        if (k.ok) {
            ASSERT_TRUE(r) << k.clip << ": " << r.error().description;
            EXPECT_EQ(r->text, k.outcome);
        } else {
            ASSERT_FALSE(r) << k.clip;
            EXPECT_EQ(r.error().description.rfind(k.outcome, 0), 0u) << r.error().description;
        }
        // Checked after failures as well as successes, since an early return for short audio or a
        // model error is where a cleanup step is most easily skipped.
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << k.repository << " " << k.clip;
    }
}

// Numbered words 100, 101, ... every 4 frames from frame 3, none in the last 12 frames.
std::vector<std::pair<int, int>> counting_tokens(int frames) {
    // For 250 frames this gives frames 3, 7, ... 235 with ids 100 to 158, 59 tokens in all. With
    // 15 frames or fewer the list is empty.
    std::vector<std::pair<int, int>> tokens;
    for (int f = 3, id = 100; f < frames - 12; f += 4, ++id) tokens.emplace_back(f, id);
    return tokens;
}

// Spells the text the fixture vocabulary is expected to give, id 100 as "w100", with single spaces
// and none in front.
std::string counting_text(const std::vector<std::pair<int, int>>& tokens) {
    std::string text;
    for (auto [frame, id] : tokens) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

TEST(AsrPipeline, LongAudioGivesEveryTokenOnceInOrder) {
    auto models = testing::load_fixture_models("parakeet-tdt-0.6b-v3-coreml");
    ASSERT_TRUE(models) << models.error();
    AsrManager manager;
    ASSERT_TRUE(manager.initialize(models.value()));
    // 20 s: two windows sharing 25 frames; the second reads one frame of context in front.
    const auto tokens = counting_tokens(250);
    auto samples = token_buffer(320000, tokens);
    auto r = manager.transcribe(std::span<const float>(samples), AudioSource::system);
    ASSERT_TRUE(r) << r.error().description;
    EXPECT_EQ(r->text, counting_text(tokens));
    ASSERT_TRUE(r->tokenTimings);
    std::vector<std::int64_t> ids, expected;
    for (auto& t : *r->tokenTimings) ids.push_back(t.tokenId);
    for (auto [frame, id] : tokens) expected.push_back(id);
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(std::is_sorted(r->tokenTimings->begin(), r->tokenTimings->end(),
                               [](const TokenTiming& a, const TokenTiming& b) { return a.startTime < b.startTime; }));
    EXPECT_NEAR(r->confidence, 0.9f, 1e-5);
    EXPECT_DOUBLE_EQ(r->duration, 20.0);
}

}  // namespace
}  // namespace kestrowave

namespace kestrowave {
namespace {

TEST(AsrValues, DefaultsErrorTextsAndSerialisedForm) {
    const ASRConfig& c = ASRConfig::defaultConfig();
    EXPECT_EQ(c.sampleRate, 16000);
    EXPECT_TRUE(c.streamingEnabled);
    EXPECT_EQ(c.streamingThreshold, 480000);
    const TdtConfig& t = c.tdtConfig;
    EXPECT_EQ(t.maxSymbolsPerStep, 10);
    EXPECT_EQ(t.durationBins, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(t.blankId, 8192);
    EXPECT_EQ(t.boundarySearchFrames, 20);
    EXPECT_EQ(t.maxTokensPerChunk, 150);
    EXPECT_EQ(t.consecutiveBlankLimit, 5);

    // Its domain and code must not appear in the wrapped messages below; they take just the
    // description "D".
    Error underlying{"Platform", 2, "D"};
    std::vector<std::pair<Error, std::string>> texts{
        {ASRError::processingFailed("Invalid encoder output"), "ASR processing failed: Invalid encoder output"},
        {ASRError::unsupportedPlatform("just this"), "just this"},
        {ASRError::streamingConversionFailed(underlying), "Streaming audio conversion failed: D"},
        {ASRError::fileAccessFailed("/a/P.wav", underlying), "Failed to access audio file at /a/P.wav: D"},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
    };
    for (auto& [e, text] : texts) EXPECT_EQ(e.description, text);
    EXPECT_TRUE(ASRError::is(ASRError::notInitialized(), ASRError::Case::notInitialized));

    // Ten seconds of audio processed in two gives a real-time factor of 5. Zero processing time,
    // tested at the end, gives infinity and not an error.
    ASRResult r{"hi", 0.5f, 10.0, 2.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_FLOAT_EQ(r.rtfx(), 5.0f);
    // ordered_json keeps insertion order, so the key order can be checked. Missing optionals are
    // left out of the object instead of being written as null, and reading the object back must
    // accept their absence.
    nlohmann::ordered_json j = r;
    EXPECT_FALSE(j.contains("tokenTimings"));
    EXPECT_EQ(j.begin().key(), "text");
    ASRResult back = j.get<ASRResult>();
    EXPECT_FALSE(back.tokenTimings);
    r.tokenTimings = std::vector<TokenTiming>{{" hi", 11, 0.1, 0.2, 0.9f}};
    nlohmann::ordered_json with = r;
    EXPECT_EQ(with["tokenTimings"][0]["tokenId"], 11);
    EXPECT_EQ(with.get<ASRResult>().tokenTimings->at(0).token, " hi");
    r.processingTime = 0;
    EXPECT_TRUE(std::isinf(r.rtfx()));
}

}  // namespace
}  // namespace kestrowave

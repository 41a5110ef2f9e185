/*
 * Tests voice detection in two layers: SmoothedVad, which turns frame-by-frame judgements into
 * speech segments, and SileroVad, which makes such judgements with a neural network. The smoothing
 * tests replace the network with ScriptedJudge and number the frames by their sample values, so
 * each result shows exactly which frames it carries. The network tests load the real model and
 * cover refused input as well as synthesised speech between stretches of silence. Frames are 480
 * samples, 30 ms at 16 kHz.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "audio_toolkit/audio/resampler.hpp"
#include "audio_toolkit/vad/silero.hpp"
#include "audio_toolkit/vad/smoothed.hpp"
#include "audio_toolkit/speech_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace sorvi::audio_toolkit;

namespace {

const char* const kModel = SORVI_RESOURCE_DIR "/models/silero_vad_v4.onnx";

// An inner detector that answers from a script: 'v' voice, '.' no voice, '!' an error.
class ScriptedJudge final : public VoiceActivityDetector {
public:
    // The counter is optional and not owned; it must outlive this object. It lets a test observe
    // resets after the judge has been moved into a SmoothedVad.
    explicit ScriptedJudge(std::string script, int* resets = nullptr) : script_(std::move(script)), resets_(resets) {}
    // Delegates to is_voice, so either call uses up exactly one character of the script.
    sorvi::Result<VadFrame, VadError> push_frame(std::span<const float> frame) override {
        auto v = is_voice(frame);
        if (!v) return sorvi::err(v.error());
        return *v ? VadFrame::speech(frame) : VadFrame::noise();
    }
    sorvi::Result<bool, VadError> is_voice(std::span<const float>) override {
        // Asking more often than the script allows gives an error, so an extra query by the outer
        // detector becomes visible.
        if (at_ >= script_.size()) return sorvi::err("script exhausted");
        const char c = script_[at_++];
        if (c == '!') return sorvi::err("inner failure");
        return c == 'v';
    }
    // Only counts the call. The position in the script is kept.
    void reset() override {
        if (resets_) ++*resets_;
    }

private:
    std::string script_;
    std::size_t at_ = 0;
    int* resets_;
};

// Frame i holds the value i in every sample; a result is written as the frame numbers it
// carries ("3-4" for frames 3 and 4), "N" for noise, "E:<text>" for an error.
std::string describe(const sorvi::Result<VadFrame, VadError>& r) {
    if (!r) return "E:" + r.error();
    if (!r->is_speech()) return "N";
    auto s = r->samples();
    // Speech may carry several frames at once, but only whole ones.
    if (s.size() % 480 != 0) return "bad length " + std::to_string(s.size());
    const int first = int(s.front()), last = int(s.back());
    // Checks every sample, not just the ends, so a missing, repeated or reordered frame inside the
    // pre-roll is found. The small whole numbers are exact as floats.
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] != float(first + int(i / 480))) return "not consecutive frames";
    return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// The number of the first frame is a parameter so that a test can continue the count in a second
// call.
std::vector<std::string> run(SmoothedVad& vad, int first_frame, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<float> frame(480, float(first_frame + int(i)));
        // The result is described while its input frame still exists, so it does not matter
        // whether it copies the samples or refers to them.
        out.push_back(describe(vad.push_frame(frame)));
    }
    return out;
}

std::vector<std::string> repeat(const std::string& s, std::size_t n) { return std::vector<std::string>(n, s); }
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Both ends are included: numbered(3, 17) gives 15 entries.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
}

}  // namespace

TEST(SmoothedVad, TurnsJudgementsIntoSegmentsWithPreRollAndHangOver) {
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> expected;
    };
    // Speech starts at the second voiced frame in a row and first returns the whole ring, at most
    // 16 frames: with voice at 20 and 21 that is 6 to 21. The ring also fills during a segment, so
    // in the restart case the second onset at frame 19 returns 4 to 19, including frames already
    // given out. In the error case the failed frame 1 is in the ring too, and the onset count
    // stays at one, so frame 2 completes the onset with 0 to 2.
    const std::vector<Case> cases = {
        {"onset after two voiced frames returns everything in the ring", "..vv", {"N", "N", "N", "0-3"}},
        {"the pre-roll is capped at 16 frames",
         std::string(20, '.') + "vv",
         concat({repeat("N", 21), {"6-21"}})},
        {"alternating judgements never start a segment", "v.v.v.v.", repeat("N", 8)},
        {"the hang-over keeps 15 frames, the 16th ends the segment",
         "vvv" + std::string(16, '.'),
         concat({{"N", "0-1", "2"}, numbered(3, 17), {"N"}})},
        {"a voiced frame inside the hang-over restarts it",
         "vv" + std::string(10, '.') + "v" + std::string(16, '.'),
         concat({{"N", "0-1"}, numbered(2, 27), {"N"}})},
        {"after a segment ends the onset counts from zero again",
         "vv" + std::string(16, '.') + "vv",
         concat({{"N", "0-1"}, numbered(2, 16), {"N", "N", "4-19"}})},
        {"an inner error is passed on and changes no counter", "v!v", {"N", "E:inner failure", "0-2"}},
    };
    for (const auto& c : cases) {
        SmoothedVad vad(std::make_unique<ScriptedJudge>(c.script), 15, 15, 2);
        EXPECT_EQ(run(vad, 0, c.script.size()), c.expected) << c.name;
    }
}

TEST(SmoothedVad, ResetForgetsTheSegmentButNotTheInnerDetector) {
    int inner_resets = 0;
    SmoothedVad vad(std::make_unique<ScriptedJudge>("vvvv", &inner_resets), 15, 15, 2);
    EXPECT_EQ(run(vad, 0, 3), (std::vector<std::string>{"N", "0-1", "2"}));
    EXPECT_TRUE(vad.in_speech());
    vad.reset();
    EXPECT_FALSE(vad.in_speech());
    EXPECT_EQ(vad.ring_size(), 0u);
    // The next voiced frame is only the first of a new onset.
    EXPECT_EQ(run(vad, 3, 1), (std::vector<std::string>{"N"}));
    EXPECT_EQ(vad.ring_size(), 1u);
    EXPECT_EQ(inner_resets, 0);
}

// The smoothed answer differs from the script: the first voiced frame is still false because the
// onset needs two, and the final unvoiced frame is true because of the hang-over.
TEST(SmoothedVad, IsVoiceAgreesWithPushFrame) {
    SmoothedVad vad(std::make_unique<ScriptedJudge>(".vv."), 15, 15, 2);
    std::vector<float> frame(480, 0.0f);
    std::vector<bool> got;
    for (int i = 0; i < 4; ++i) got.push_back(*vad.is_voice(frame));
    EXPECT_EQ(got, (std::vector<bool>{false, false, true, true}));
}

TEST(SileroVad, RejectsAMissingModelAndFramesOfTheWrongLength) {
    auto missing = SileroVad::create("/nonexistent/silero.onnx", 0.3f);
    ASSERT_FALSE(missing);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(missing.error().rfind("Failed to create VAD: ", 0), 0u) << missing.error();

    sorvi::testing::TempDir dir;
    sorvi::testing::write_file(dir / "broken.onnx", "not a model");
    auto broken = SileroVad::create(dir / "broken.onnx", 0.3f);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("Failed to create VAD: ", 0), 0u) << broken.error();

    auto vad = SileroVad::create(kModel, 0.3f);
    ASSERT_TRUE(vad) << vad.error();
    // An empty frame, one sample too few and a larger size are all refused; nothing is padded or
    // cut.
    for (std::size_t n : {512u, 0u, 479u}) {
        auto r = vad->push_frame(std::vector<float>(n, 0.0f));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "expected 480 samples, got " + std::to_string(n));
    }
}

TEST(SileroVad, MarksSpokenWordsAsSpeechAndSilenceAsNoise) {
    using namespace sorvi::testing;
    if (!have_tool("espeak-ng") || !have_tool("sox")) GTEST_SKIP() << "espeak-ng or sox is not installed";
    TempDir dir;
    ASSERT_TRUE(speak_to_wav("Hello world, this is a dictation test of the voice detector.", dir / "speech.wav"));
    auto speech = wav_samples(dir / "speech.wav", 16000);
    ASSERT_TRUE(speech && speech->size() > 16000);

    // One second of silence on each side of the speech.
    std::vector<float> signal(16000, 0.0f);
    signal.insert(signal.end(), speech->begin(), speech->end());
    signal.resize(signal.size() + 16000, 0.0f);

    auto vad = SileroVad::create(kModel, 0.3f);
    ASSERT_TRUE(vad) << vad.error();
    std::size_t silent_frames = 0, silent_voiced = 0, speech_frames = 0, speech_voiced = 0;
    const std::size_t speech_begin = 16000, speech_end = 16000 + speech->size();
    // Frames go in without gaps and in order, and a last partial frame is left out because the
    // detector accepts only 480 samples.
    for (std::size_t at = 0; at + 480 <= signal.size(); at += 480) {
        auto voiced = vad->is_voice(std::span(signal).subspan(at, 480));
        ASSERT_TRUE(voiced) << voiced.error();
        // Frames that straddle an edge of the speech fall into neither group. The 4800 samples
        // after the speech are ten frames that are fed to the detector but not judged.
        if (at + 480 <= speech_begin || at >= speech_end + 4800) {  // allow 300 ms for the network to settle
            ++silent_frames;
            silent_voiced += *voiced;
        } else if (at >= speech_begin && at + 480 <= speech_end) {
            // Only frames that actually carry sound count as speech frames.
            if (rms(signal, at, at + 480) > 0.01) {
                ++speech_frames;
                speech_voiced += *voiced;
            }
        }
    }
    EXPECT_EQ(silent_voiced, 0u) << "of " << silent_frames << " silent frames";
    // Stops the test when too few frames carry sound, which also keeps the ratio below from
    // dividing by zero.
    ASSERT_GT(speech_frames, 30u);
    EXPECT_GT(double(speech_voiced) / double(speech_frames), 0.8) << speech_voiced << " of " << speech_frames;
}

/*
 * Runs the TDT decoder against scripted fakes and checks its tokens, its timing and the state it
 * leaves for the next call. Decoding bundles the fakes, the configuration and the decoder state; a
 * test fills the joint's script by frame, calls run(), then reads the hypothesis, the calls the
 * fakes recorded and the state. Frames without a script entry count as blanks that move on by one
 * frame. The last tests cover EncoderFrameView, which finds the layout of the encoder output and
 * copies single frames out of it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrowave/asr/frame_view.hpp"
#include "kestrowave/asr/tdt_decoder.hpp"
#include "kestrowave/ml/aligned.hpp"
#include "kestrowave/engine_fakes.hpp"

namespace kestrowave {
namespace {

using testing::encoder_output;
using testing::FakeDecoder;
using testing::FakeJoint;
using testing::JointAnswer;

// Both the token the prediction network is primed on and the joint's answer for a frame without a
// token. The scripted tokens all have smaller ids.
constexpr std::int64_t kBlank = 8192;

// Each test or case builds a new one, because the fakes collect their calls and the state is
// changed by a run. Settings have to be made before run(), which reads them when called.
struct Decoding {
    FakeDecoder decoder;
    FakeJoint joint;
    TdtDecoderState state = TdtDecoderState::make();
    ASRConfig config = ASRConfig::defaultConfig();
    std::int64_t frames = 20;
    bool frameMajor = false;

    // An E below zero stands for all of frames. Tests pass another value to make the encoder
    // length differ from the array they hand in.
    Result<TdtHypothesis> run(std::int64_t valid = 20, std::int64_t c = 0, bool last = false, std::int64_t g = 0,
                              std::int64_t E = -1) {
        TdtDecoderV3 d(AppLogger("TDT"), config, PredictionOptions{});
        return d.decodeWithTimings(encoder_output(frames, frameMajor), E < 0 ? frames : E, valid, decoder, joint,
                                   state, c, last, g);
    }
};

TEST(TdtDecoder, EmitsTokensWithFramesDurationsAndConfidences) {
    Decoding d;
    // An answer holds token, probability and duration class. Here 11 at frame 2 moves time to 3,
    // and 12 at frame 5 moves it to 7.
    d.joint.script[2] = {{11, 0.8f, 1}};
    d.joint.script[5] = {{12, 0.7f, 2}};
    auto h = d.run();
    ASSERT_TRUE(h) << h.error().description;
    EXPECT_EQ(h->ySequence, (std::vector<std::int64_t>{11, 12}));
    EXPECT_EQ(h->timestamps, (std::vector<std::int64_t>{2, 5}));
    EXPECT_EQ(h->tokenDurations, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(h->tokenConfidences, (std::vector<float>{0.8f, 0.7f}));
    // The score is the sum of the token probabilities, 0.8 + 0.7.
    EXPECT_FLOAT_EQ(h->score, 1.5f);
    EXPECT_EQ(h->lastToken, 12);
    // Priming on blank, then one run per emitted token.
    EXPECT_EQ(d.decoder.tokens, (std::vector<std::int64_t>{kBlank, 11, 12}));
    // The joint saw the projection of the token before it: blank's until 11 was emitted.
    EXPECT_EQ(d.joint.projections.front(), kBlank);
    EXPECT_EQ(d.state.lastToken, 12);
    // The time jump is the frame where the loop ended minus the valid frames: 20 - 20 = 0.
    EXPECT_EQ(d.state.timeJump, 0);
}

TEST(TdtDecoder, EarlyReturnsLeaveTheStateUntouched) {
    // One pair has an encoder length of 1, the other no valid frames. Both count as success with
    // an empty hypothesis, before either network has run.
    for (auto [E, valid] : std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 20}, {20, 0}}) {
        Decoding d;
        d.state.lastToken = 5;
        auto h = d.run(valid, 0, false, 0, E);
        ASSERT_TRUE(h);
        EXPECT_TRUE(h->ySequence.empty());
        EXPECT_EQ(d.decoder.runs, 0);
        EXPECT_EQ(d.joint.runs, 0);
        EXPECT_EQ(d.state.lastToken, 5);
        EXPECT_FALSE(d.state.timeJump);
    }
}

TEST(TdtDecoder, StartFrameFollowsTheTimeJumpRule) {
    struct Case {
        std::optional<std::int64_t> jump;
        std::int64_t c;
        std::int64_t start;
    };
    // Normally the start is the jump plus c, so 2 + 1 = 3, and a negative sum such as -5 + 1 is
    // raised to 0. A jump of 0 with c at 0 starts at 25 instead, and without a jump the start is c
    // itself.
    for (const Case& k : std::vector<Case>{{2, 1, 3}, {0, 0, 25}, {-5, 1, 0}, {std::nullopt, 1, 1}}) {
        Decoding d;
        // Forty frames keep the start at 25 inside the window; with the default 20 the joint would
        // have no such frame to see.
        d.frames = 40;
        d.state.timeJump = k.jump;
        auto h = d.run(40, k.c);
        ASSERT_TRUE(h);
        ASSERT_FALSE(d.joint.frames.empty());
        EXPECT_EQ(d.joint.frames.front(), k.start) << "jump " << k.jump.value_or(-99) << " c " << k.c;
    }
}

TEST(TdtDecoder, PrimingZeroesTheStateAndRunsOnBlank) {
    Decoding d;
    // Values other than zero make the reset visible: if priming kept them, the element read below
    // would be 8 and not 1.
    for (int i = 0; i < 1280; ++i) d.state.hiddenState->set(i, 7.0);
    ArrayRef hidden = d.state.hiddenState;
    auto h = d.run();
    ASSERT_TRUE(h);
    // All frames are blank, so the priming run stays the only one.
    EXPECT_EQ(d.decoder.tokens, (std::vector<std::int64_t>{kBlank}));
    // One run from zero: the fake adds 1; the state keeps its own array object.
    EXPECT_EQ(d.state.hiddenState, hidden);
    EXPECT_FLOAT_EQ(static_cast<float>(d.state.hiddenState->get(0)), 1.0f);
    // A primed call leaves no cached projection behind.
    EXPECT_EQ(d.state.predictorOutput, nullptr);
    EXPECT_EQ(d.joint.frames.front(), 0);
}

TEST(TdtDecoder, BlanksMoveTimeByAtLeastOneFrame) {
    Decoding d;
    d.frames = 12;
    // A blank of duration 0 is raised to 1, or the loop would ask about frame 0 again and again.
    // From frame 1 the duration 3 leads to 4, so the visited frames begin 0, 1, 4.
    d.joint.script[0] = {{kBlank, 0.5f, 0}};
    d.joint.script[1] = {{kBlank, 0.5f, 3}};
    d.joint.script[4] = {{kBlank, 0.5f, 1}};
    auto h = d.run(12);
    ASSERT_TRUE(h);
    EXPECT_EQ(std::vector<std::int64_t>(d.joint.frames.begin(), d.joint.frames.begin() + 3),
              (std::vector<std::int64_t>{0, 1, 4}));
    // Blanks reuse the cached projection: no prediction-network run besides priming.
    EXPECT_EQ(d.decoder.runs, 1);
}

TEST(TdtDecoder, SameFrameRuleAllowsTwoTokensThenMovesOn) {
    Decoding d;
    // Both answers have duration 0. The first leaves time at frame 7, so the second is asked for
    // there; that one has its duration raised to 1, which bounds the tokens one frame can give.
    d.joint.script[7] = {{11, 0.9f, 0}, {12, 0.9f, 0}};
    auto h = d.run();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ySequence, (std::vector<std::int64_t>{11, 12}));
    EXPECT_EQ(h->timestamps, (std::vector<std::int64_t>{7, 7}));
    EXPECT_EQ(h->tokenDurations, (std::vector<std::int64_t>{0, 1}));
    // After the second token time moved to frame 8.
    auto at8 = std::find(d.joint.frames.begin(), d.joint.frames.end(), 8);
    EXPECT_NE(at8, d.joint.frames.end());
}

TEST(TdtDecoder, OneSymbolPerStepForcesTimeOn) {
    Decoding d;
    // With a limit of one the first token already has to move time on, though its duration is 0.
    d.config.tdtConfig.maxSymbolsPerStep = 1;
    d.joint.script[3] = {{11, 0.9f, 0}, {12, 0.9f, 0}};
    auto h = d.run();
    ASSERT_TRUE(h);
    // Every emission moves time on: the second answer at frame 3 is never asked for.
    EXPECT_EQ(h->ySequence, (std::vector<std::int64_t>{11}));
    auto at3 = std::find(d.joint.frames.begin(), d.joint.frames.end(), 3);
    ASSERT_NE(at3, d.joint.frames.end());
    // The next joint run after frame 3 is for frame 4, so frame 3 was visited once.
    EXPECT_EQ(*(at3 + 1), 4);
}

TEST(TdtDecoder, TokenAtTheLastFrameIsDroppedUnlessItsDurationIsZero) {
    {
        Decoding d;
        // Duration 1 takes time from 19 to 20, the end of the valid frames, and a token is emitted
        // only if time is still inside them after the move.
        d.joint.script[19] = {{11, 0.9f, 1}};
        auto h = d.run();
        ASSERT_TRUE(h);
        EXPECT_TRUE(h->ySequence.empty());
        EXPECT_EQ(d.state.timeJump, 0);
    }
    {
        Decoding d;
        // Duration 0 leaves time at 19, still inside the window, so the same token is kept.
        d.joint.script[19] = {{11, 0.9f, 0}};
        auto h = d.run();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->ySequence, (std::vector<std::int64_t>{11}));
        EXPECT_EQ(h->timestamps, (std::vector<std::int64_t>{19}));
    }
}

TEST(TdtDecoder, TokenCapEndsTheLoopWithANegativeTimeJump) {
    Decoding d;
    // 200 frames with a token of duration 1 in each reach the cap of 150 tokens before the frames
    // run out.
    d.frames = 200;
    for (std::int64_t f = 0; f < 200; ++f) d.joint.script[f] = {{11, 0.9f, 1}};
    auto h = d.run(200);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ySequence.size(), 150u);
    // The 151st token, at frame 150, was not emitted: the loop ended at u = 151.
    EXPECT_EQ(d.state.timeJump, 151 - 200);
}

TEST(TdtDecoder, GlobalOffsetIsAddedToEveryTimestamp) {
    Decoding d;
    d.joint.script[5] = {{11, 0.9f, 1}};
    // The script counts from the start of the window while the timestamps include the offset: 5 +
    // 161 = 166.
    auto h = d.run(20, 0, false, 161);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->timestamps, (std::vector<std::int64_t>{166}));
}

TEST(TdtDecoder, ProbabilitiesAreClamped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Infinity is recorded as 0 and not 1, so clamping with min and max alone would not do: a
    // value that is not finite counts as no confidence.
    std::vector<std::pair<float, float>> cases{{1.7f, 1.0f}, {-0.2f, 0.0f}, {nan, 0.0f}, {inf, 0.0f}, {0.4f, 0.4f}};
    for (auto [given, recorded] : cases) {
        Decoding d;
        d.joint.script[1] = {{11, given, 1}};
        auto h = d.run();
        ASSERT_TRUE(h);
        ASSERT_EQ(h->tokenConfidences.size(), 1u);
        EXPECT_EQ(h->tokenConfidences[0], recorded) << given;
    }
}

TEST(TdtDecoder, DurationClassOutsideTheBinsFails) {
    Decoding d;
    // The class is an index into the duration bins. It is checked before use, and the failure
    // comes from the very first joint answer.
    d.joint.script[0] = {{11, 0.9f, 5}};
    auto h = d.run();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().description, "ASR processing failed: Duration bin index out of range: 5");
    // A failed call writes nothing back.
    EXPECT_FALSE(d.state.lastToken);
    EXPECT_FALSE(d.state.timeJump);
}

// Each block spoils one output of a network and expects a failed result with its own message,
// rather than a decode from incomplete data.
TEST(TdtDecoder, JointOutputsAreChecked) {
    {
        Decoding d;
        d.joint.dropDuration = true;
        auto h = d.run();
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().description, "ASR processing failed: Joint decision output missing duration");
    }
    {
        Decoding d;
        d.joint.probabilityCount = 2;
        auto h = d.run();
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().description, "ASR processing failed: Joint decision returned unexpected tensor shapes");
    }
    {
        Decoding d;
        d.decoder.emitProjection = false;
        auto h = d.run();
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().description, "ASR processing failed: Invalid decoder output");
    }
}

TEST(TdtDecoder, ProjectionShapes) {
    struct Case {
        Shape shape;
        std::string error;  // empty: accepted
    };
    // The projection needs rank 3, batch 1, one axis of 640 and the other of 1, in either order.
    // {1, 320, 2} also holds 640 elements but is refused, so the axes decide and not the element
    // count.
    std::vector<Case> cases{
        {{1, 640, 1}, ""},
        {{1, 1, 640}, ""},
        {{1, 640}, "Invalid decoder projection rank: [1, 640]"},
        {{2, 640, 1}, "Unsupported decoder batch dimension: 2"},
        {{1, 320, 2}, "Decoder projection hidden size mismatch: [1, 320, 2]"},
        {{1, 640, 2}, "Decoder projection time axis must be 1: [1, 640, 2]"},
    };
    for (const Case& k : cases) {
        Decoding d;
        d.decoder.projectionShape = k.shape;
        // The emitted token makes the prediction network run a second time, so an accepted shape
        // is also used after priming.
        d.joint.script[1] = {{11, 0.9f, 1}};
        auto h = d.run();
        if (k.error.empty()) {
            ASSERT_TRUE(h) << format_list(k.shape) << ": " << h.error().description;
            // The projection of 11 reached the joint after the emission.
            EXPECT_EQ(d.joint.projections.back(), 11);
        } else {
            ASSERT_FALSE(h) << format_list(k.shape);
            EXPECT_EQ(h.error().description, "ASR processing failed: " + k.error);
        }
    }
}

TEST(TdtDecoder, FrameMajorEncoderOutputDecodesTheSame) {
    Decoding d;
    // Puts the time axis before the hidden axis. The expected frame does not change, since the
    // decoder reads through the axes it detects.
    d.frameMajor = true;
    d.joint.script[4] = {{13, 0.9f, 1}};
    auto h = d.run();
    ASSERT_TRUE(h) << h.error().description;
    EXPECT_EQ(h->timestamps, (std::vector<std::int64_t>{4}));
}

TEST(TdtDecoder, LastWindowFlushRecoversATokenAndStopsAfterBlanks) {
    Decoding d;
    d.frames = 10;
    // Main loop: a token at the last frame with duration 1 ends the loop unemitted.
    d.joint.script[9] = {{11, 0.9f, 1}, {12, 0.6f, 0}};
    auto h = d.run(10, 0, true, 100);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->ySequence, (std::vector<std::int64_t>{12}));
    EXPECT_EQ(h->timestamps, (std::vector<std::int64_t>{109}));
    EXPECT_EQ(h->tokenDurations, (std::vector<std::int64_t>{0}));
    // A last window leaves no time jump, where an ordinary call stores a number.
    EXPECT_FALSE(d.state.timeJump);
    // After the flush's token, five blanks in a row end it: 1 + 5 joint runs past the main loop.
    std::size_t flushRuns = d.joint.frames.size() - 10;
    EXPECT_EQ(flushRuns, 6u);
}

TEST(TdtDecoder, WriteBackKeepsTheLastTokenAndClearsProjectionForSomeIds) {
    for (std::int64_t id : {7883, 7952, 7948, 11}) {
        Decoding d;
        // The state starts with a last token and a cached projection, so a cleared projection can
        // be told from one that was never set.
        d.state.lastToken = 3;
        ArrayRef cached = testing::array_of({1, 640, 1});
        d.state.predictorOutput = cached;
        d.joint.script[2] = {{id, 0.9f, 1}};
        auto h = d.run();
        ASSERT_TRUE(h);
        EXPECT_EQ(d.state.lastToken, id);
        if (id == 11)
            EXPECT_EQ(d.state.predictorOutput, cached);  // the value the call began with
        else
            EXPECT_EQ(d.state.predictorOutput, nullptr) << id;
    }
}

// ---- the encoder frame view

TEST(EncoderFrameView, LayoutsCountsAndErrors) {
    // With the hidden axis first, neighbouring frames are 1 element apart and neighbouring hidden
    // values 188 apart.
    auto hiddenMajor = EncoderFrameView::make(encoder_output(188), 188);
    ASSERT_TRUE(hiddenMajor);
    EXPECT_EQ(hiddenMajor->hiddenAxis, 1);
    EXPECT_EQ(hiddenMajor->timeStride, 1);
    EXPECT_EQ(hiddenMajor->hiddenStride, 188);
    EXPECT_EQ(hiddenMajor->count, 188);
    // More valid frames than the array holds are cut to its length: 300 becomes 188. The smaller
    // request of 100 below is kept as given.
    auto frameMajor = EncoderFrameView::make(encoder_output(188, true), 300);
    ASSERT_TRUE(frameMajor);
    EXPECT_EQ(frameMajor->timeAxis, 1);
    EXPECT_EQ(frameMajor->count, 188);
    EXPECT_EQ(EncoderFrameView::make(encoder_output(188), 100)->count, 100);

    struct Case {
        ArrayRef array;
        std::int64_t valid;
        std::string error;
    };
    // Each case breaks one condition: some valid frames, batch 1, hidden size 1024, rank 3 and a
    // supported element type.
    std::vector<Case> cases{
        {encoder_output(188), 0, "Encoder output has no frames"},
        {testing::array_of({2, 1024, 188}), 188, "Unsupported batch dimension: 2"},
        {testing::array_of({1, 512, 188}), 188, "Encoder hidden size mismatch: [1, 512, 188]"},
        {testing::array_of({1024, 188}), 188, "Invalid encoder output shape: [1024, 188]"},
        {testing::array_of({1, 1024, 8}, MultiArrayDataType::float16), 8, "Unsupported encoder output type: Float16"},
    };
    for (auto& k : cases) {
        auto v = EncoderFrameView::make(k.array, k.valid);
        ASSERT_FALSE(v) << k.error;
        EXPECT_EQ(v.error().description, "ASR processing failed: " + k.error);
    }
}

TEST(EncoderFrameView, CopiesFramesIntoAStridedDestination) {
    for (bool frameMajor : {false, true}) {
        auto view = EncoderFrameView::make(encoder_output(188, frameMajor), 100);
        ASSERT_TRUE(view);
        auto step = ANEOptimizer::createANEAlignedArray({1, 1024, 1}, MultiArrayDataType::float32).value();
        // Frame 99 is the last valid one. The stride of the destination is passed along because an
        // aligned array may leave gaps between neighbouring values.
        ASSERT_TRUE(view->copyFrame(99, step->data_as<float>(), step->strides()[1]));
        EXPECT_FLOAT_EQ(static_cast<float>(step->get(0)), 99.0f);
        // Each element holds its frame plus its hidden index times 1e-4, so 99 + 0.1023 here. A
        // mix-up of the two axes would show at once.
        EXPECT_FLOAT_EQ(static_cast<float>(step->get(1023)), 99.0f + 1023 * 1e-4f);
        std::vector<float> dense(1024);
        ASSERT_TRUE(view->copyFrame(7, dense.data(), 1));
        EXPECT_FLOAT_EQ(dense[5], 7.0f + 5 * 1e-4f);
        // Frame 100 exists in the array of 188 but lies past the view's count of 100, so the bound
        // is the count and not the array.
        for (std::int64_t bad : {100, -1}) {
            auto copied = view->copyFrame(bad, dense.data(), 1);
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error().description,
                      "ASR processing failed: Encoder frame index out of range: " + std::to_string(bad));
        }
        // A stride of 2^40 would put the second value far outside the 1024 floats of dense, so it
        // has to be refused before anything is written.
        auto wide = view->copyFrame(0, dense.data(), std::int64_t{1} << 40);
        ASSERT_FALSE(wide);
        EXPECT_EQ(wide.error().description, "ASR processing failed: Destination stride exceeds supported range");
    }
}

}  // namespace
}  // namespace kestrowave

/*
 * Checks how long audio is cut into overlapping windows and how their tokens are joined again,
 * with no model or audio file involved. A fake recogniser notes each window it is handed and
 * answers from a script, while the audio source holds samples that encode their own position, so
 * the notes show exactly which stretch was read. The fake gathers state as it runs, so each run
 * gets a fresh one. The merge rules are also called directly with small token lists, and the last
 * test puts cutting, decoding and merging together.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kestrowave/asr/chunk_processor.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace kestrowave;
using Tokens = std::vector<WindowToken>;

// What one window looked like. audioLength and bufferSize count samples; validFrames,
// contextAdjustment and offset count frames of 1280 samples.
struct Call {
    std::int64_t audioLength, validFrames, contextAdjustment, offset;
    bool last;
    std::size_t bufferSize;
    float firstSample, lastReadSample, firstPadding;
};

// Records every window it is asked to decode; answers with scripted hypotheses (or one token
// at the window's first new frame).
class RecordingRecogniser : public WindowRecogniser {
public:
    std::vector<Call> calls;
    int resets = 0, states = 0;
    // Results rather than plain hypotheses, so a script can hold an error too. Windows past its
    // end get the default token.
    std::vector<Result<WindowHypothesis>> script;  // by window; missing: one token
    bool cancelled = false;
    AppLogger log{"ASR"};

    void beginDecoderState() override { ++states; }
    void resetDecoderState() override { ++resets; }
    Result<WindowHypothesis> inferWindow(const std::vector<float>& s, std::int64_t n, std::int64_t valid, std::int64_t ctx,
                                         bool last, std::int64_t offset) override {
        // Only single values are taken from the buffer, so nothing refers to it after the call. n
        // has to be from 1 to s.size(). The -1 marks a buffer with no padding, a value that
        // neither the counting source nor zero padding can produce.
        calls.push_back(Call{n, valid, ctx, offset, last, s.size(), s[0], s[static_cast<std::size_t>(n - 1)],
                             n < static_cast<std::int64_t>(s.size()) ? s[static_cast<std::size_t>(n)] : -1.0f});
        // The call is already recorded, so the size less one is the index of the current window.
        const std::size_t k = calls.size() - 1;
        if (k < script.size()) return script[k];
        // One token with id k + 1 at the first frame of new audio. For the second window offset is
        // 161 and ctx is 1, which gives id 2 at frame 162.
        return WindowHypothesis{{static_cast<std::int64_t>(k + 1)}, {offset + ctx}, {1}, {0.9f}, valid};
    }
    std::string assembleTranscriptText(const std::vector<std::int64_t>& ids) override {
        std::string text;
        for (auto id : ids) text += (text.empty() ? "" : " ") + std::to_string(id);
        return text;
    }
    std::vector<TokenTiming> buildTokenTimings(const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& ts,
                                               const std::vector<float>& cs, const std::vector<std::int64_t>&) override {
        std::vector<TokenTiming> out;
        // Timestamps and confidences are read at the index of the id, so both have to be at least
        // as long as ids. A frame lasts 0.08 s, which is 1280 samples at 16 kHz.
        for (std::size_t i = 0; i < ids.size(); ++i)
            out.push_back(TokenTiming{std::to_string(ids[i]), ids[i], static_cast<double>(ts[i]) * 0.08, 0, cs[i]});
        return out;
    }
    std::int64_t configuredSampleRate() const override { return 16000; }
    const AppLogger& logger() const override { return log; }
    bool isCancelled() const override { return cancelled; }
};

// Samples equal to their position + 1, so reads can be checked.
std::shared_ptr<ArrayAudioSampleSource> counting_source(std::int64_t n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    // Starting at 1 keeps real samples distinct from zero padding. A float holds whole numbers
    // exactly up to 16777216, far above the longest source used here, 976000 samples.
    for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    return std::make_shared<ArrayAudioSampleSource>(std::move(v));
}

TEST(ChunkGeometry, ConstantsOfTheDefaultWindow) {
    const auto g = WindowGeometry::make(16000, 2.0, 1280);
    // 186 whole frames of 1280 samples. A 240000 sample buffer less one context frame leaves
    // 238720, or 186.5 frames, and the half frame is dropped.
    EXPECT_EQ(g.span, 238080);
    EXPECT_EQ(g.overlap, 32000);
    // The span less the overlap, and 161 whole frames, so each window starts on a frame boundary
    // and its offset is exact.
    EXPECT_EQ(g.stride, 206080);
}

TEST(ChunkProcessor, NineHundredSixtyThousandSamples) {
    RecordingRecogniser rec;
    std::vector<double> progress;
    ChunkProcessor processor(counting_source(960000), 960000);
    auto result = processor.process(rec, std::chrono::steady_clock::now(), [&](double p) { progress.push_back(p); });
    ASSERT_TRUE(result.ok()) << result.error().description;
    // Multiples of the stride. The fourth window ends at 618240 + 238080 = 856320, short of
    // 960000, so a fifth is needed for the rest.
    const std::int64_t starts[] = {0, 206080, 412160, 618240, 824320};
    ASSERT_EQ(rec.calls.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const auto& c = rec.calls[k];
        // Later windows are preceded by one frame of earlier audio as context; the first has
        // nothing before it.
        const std::int64_t context = k == 0 ? 0 : 1280;
        const std::int64_t end = std::min<std::int64_t>(starts[k] + 238080, 960000);
        EXPECT_EQ(c.audioLength, end - starts[k] + context);
        // Dividing by 1280.0 keeps the fraction for ceil. Integer division would drop a partly
        // filled last frame.
        EXPECT_EQ(c.validFrames, static_cast<std::int64_t>(std::ceil((end - starts[k]) / 1280.0)));
        EXPECT_EQ(c.contextAdjustment, k == 0 ? 0 : 1);
        EXPECT_EQ(c.offset, starts[k] / 1280);
        EXPECT_EQ(c.last, k == 4);
        EXPECT_EQ(c.bufferSize, 240000u);
        // The source holds position + 1, so the second window has to begin with 206080 - 1280 + 1
        // = 204801, the start of its context.
        EXPECT_EQ(c.firstSample, static_cast<float>(starts[k] - context + 1));
        EXPECT_EQ(c.lastReadSample, static_cast<float>(end));
        EXPECT_EQ(c.firstPadding, 0.0f);
    }
    EXPECT_EQ(rec.calls[4].audioLength, 960000 - 824320 + 1280);
    // One report fewer than there are windows, as the last one makes none. Each figure is the
    // window's end over the total: 238080 / 960000 = 0.248 for the first.
    ASSERT_EQ(progress.size(), 4u);
    const double expected[] = {0.248, 0.46266666666666667, 0.67733333333333334, 0.892};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(progress[i], expected[i], 1e-12);
    // The decoder state is begun once for the whole run and reset for each of the five windows, so
    // no window decodes with what the one before it left.
    EXPECT_EQ(rec.states, 1);
    EXPECT_EQ(rec.resets, 5);
    EXPECT_EQ(result->text, "1 2 3 4 5");
    EXPECT_DOUBLE_EQ(result->duration, 60.0);
    EXPECT_FLOAT_EQ(result->confidence, 0.9f);
}

TEST(ChunkProcessor, WindowCountsAtTheBoundaries) {
    // The totals lie on and just past the points where another window becomes necessary. One
    // sample beyond the span, 238081, starts a second window at 206080 with 32001 new samples:
    // with context that is 33281, and 26 frames after rounding up.
    struct Case {
        std::int64_t total;
        std::vector<std::int64_t> lengths, valid, offsets;
        std::size_t progress_calls;
    } cases[] = {
        {16000, {16000}, {13}, {0}, 0},
        {238080, {238080}, {186}, {0}, 0},
        {238081, {238080, 33281}, {186, 26}, {0, 161}, 1},
        {240001, {238080, 35201}, {186, 27}, {0, 161}, 1},
        {444160, {238080, 239360}, {186, 186}, {0, 161}, 1},
        {444161, {238080, 239360, 33281}, {186, 186, 26}, {0, 161, 322}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        RecordingRecogniser rec;
        int progress = 0;
        auto result = ChunkProcessor(counting_source(c.total), c.total)
                          .process(rec, std::chrono::steady_clock::now(), [&](double) { ++progress; });
        ASSERT_TRUE(result.ok());
        ASSERT_EQ(rec.calls.size(), c.lengths.size());
        for (std::size_t k = 0; k < c.lengths.size(); ++k) {
            // In the 444160 case the second window ends exactly at 206080 + 238080, so it is the
            // last. One more sample forces a third.
            EXPECT_EQ(rec.calls[k].audioLength, c.lengths[k]);
            EXPECT_EQ(rec.calls[k].validFrames, c.valid[k]);
            EXPECT_EQ(rec.calls[k].offset, c.offsets[k]);
            EXPECT_EQ(rec.calls[k].last, k + 1 == c.lengths.size());
        }
        EXPECT_EQ(static_cast<std::size_t>(progress), c.progress_calls);
    }
}

TEST(ChunkProcessor, EmptyShortAndFailingInput) {
    RecordingRecogniser rec;
    // No audio is a success with empty text, not an error. The recogniser is never asked, and the
    // confidence is still 0.1.
    auto empty = ChunkProcessor(counting_source(0), 0).process(rec, std::chrono::steady_clock::now());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(empty->text, "");
    EXPECT_FLOAT_EQ(empty->confidence, 0.1f);
    EXPECT_EQ(empty->duration, 0.0);

    // A source shorter than the stated total reads zeros for the rest.
    RecordingRecogniser zeros;
    ASSERT_TRUE(ChunkProcessor(counting_source(100), 20000).process(zeros, std::chrono::steady_clock::now()).ok());
    ASSERT_EQ(zeros.calls.size(), 1u);
    EXPECT_EQ(zeros.calls[0].audioLength, 20000);
    EXPECT_EQ(zeros.calls[0].lastReadSample, 0.0f);

    RecordingRecogniser misaligned;
    // Two tokens but one timestamp. The empty durations are not the reason for the error, since
    // the low confidence case below leaves them out as well and succeeds.
    misaligned.script.push_back(WindowHypothesis{{1, 2}, {0}, {}, {0.5f, 0.5f}, 10});
    auto bad = ChunkProcessor(counting_source(30000), 30000).process(misaligned, std::chrono::steady_clock::now());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().description, "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");

    RecordingRecogniser cancelled;
    cancelled.cancelled = true;
    auto stopped = ChunkProcessor(counting_source(30000), 30000).process(cancelled, std::chrono::steady_clock::now());
    ASSERT_FALSE(stopped.ok());
    // The domain tells a cancelled run from a failed one, so callers need not look at the message.
    EXPECT_EQ(stopped.error().domain, "Cancellation");

    // No confidences for a non-empty text: the warning and 0.5; durations of another count become zeros.
    RecordingRecogniser no_conf;
    no_conf.script.push_back(WindowHypothesis{{7}, {3}, {1, 2, 3}, {0.7f}, 10});
    sorvi::testing::LogCapture logs;
    auto ok = ChunkProcessor(counting_source(30000), 30000).process(no_conf, std::chrono::steady_clock::now());
    ASSERT_TRUE(ok.ok());
    EXPECT_FLOAT_EQ(ok->confidence, 0.7f);
    // Low mean confidence is raised to 0.1.
    RecordingRecogniser low;
    low.script.push_back(WindowHypothesis{{7, 8}, {3, 4}, {}, {0.01f, 0.02f}, 10});
    // The mean of 0.01 and 0.02 is 0.015, which lies below the floor.
    EXPECT_FLOAT_EQ(ChunkProcessor(counting_source(30000), 30000).process(low, std::chrono::steady_clock::now())->confidence, 0.1f);
}

// Confidence and duration are the same for each token, so the merge cases differ in id and frame
// only.
WindowToken tok(std::int64_t id, std::int64_t ts) { return WindowToken{id, ts, 0.5f, 0}; }

// In the last case both pairs of equal ids lie 15 and 20 frames apart, beyond the 12.5 allowed, so
// the midpoint decides. The left list ends at 101 frames and the right starts at 95, which puts
// the cut at frame 98: frame 80 stays from the left, frame 120 from the right, and frames 100 and
// 95 go.
TEST(ChunkMerge, Rules) {
    // Frames of 0.08 s; overlap 2.0 s, tolerance 1.0 s (12.5 frames).
    struct Case {
        const char* name;
        Tokens left, right, expect;
    } cases[] = {
        {"left empty", {}, {tok(1, 5)}, {tok(1, 5)}},
        {"right empty", {tok(1, 5)}, {}, {tok(1, 5)}},
        {"no time overlap", {tok(1, 10)}, {tok(2, 11)}, {tok(1, 10), tok(2, 11)}},
        // leftEnd 8.08, rightStart 7.2, cut 7.64: the left record starts after the cut.
        {"one left candidate: midpoint", {tok(1, 100)}, {tok(9, 90), tok(2, 101)}, {tok(2, 101)}},
        {"contiguous run", {tok(1, 90), tok(2, 95), tok(3, 100)}, {tok(2, 96), tok(3, 101), tok(4, 106)},
         {tok(1, 90), tok(2, 95), tok(3, 100), tok(4, 106)}},
        {"equal runs: lowest positions win", {tok(1, 95), tok(5, 96), tok(1, 97)}, {tok(1, 95), tok(7, 98)},
         {tok(1, 95), tok(7, 98)}},
        {"subsequence when the run is short",
         {tok(1, 90), tok(2, 92), tok(3, 94), tok(4, 96)},
         {tok(1, 90), tok(9, 91), tok(3, 94), tok(8, 95), tok(4, 96), tok(5, 99)},
         // matches (1,1) (3,3) (4,4): gaps: left [2] vs right [9] equal -> left; [] vs [8] -> right
         {tok(1, 90), tok(2, 92), tok(3, 94), tok(8, 95), tok(4, 96), tok(5, 99)}},
        {"no agreement: midpoint", {tok(1, 99), tok(2, 100)}, {tok(3, 100), tok(4, 101)},
         // leftEnd 8.08, rightStart 8.0, cut 8.04: left starts <= 8.04, right starts >= 8.04
         {tok(1, 99), tok(2, 100), tok(4, 101)}},
        {"far tokens do not agree", {tok(1, 80), tok(2, 100)}, {tok(1, 95), tok(2, 120)},
         {tok(1, 80), tok(2, 120)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChunkProcessor::mergeWindowTokens(c.left, c.right, 16000, 2.0), c.expect);
    }
}

TEST(ChunkMerge, MidpointKeepsRecordsExactlyOnTheCutFromBothSides) {
    // leftEnd = 0.08 × 101, rightStart = 0.08 × 99: cut at 0.08 × 100, where both lists hold a record.
    const Tokens left{tok(1, 100)}, right{tok(2, 99), tok(3, 100)};
    // The comparison with the cut includes equality on both sides, so both records at frame 100
    // stay, the left one first. Two different ids at the same frame are therefore possible in the
    // result.
    EXPECT_EQ(ChunkProcessor::mergeWindowTokens(left, right, 16000, 2.0), (Tokens{tok(1, 100), tok(3, 100)}));
}

TEST(ChunkMerge, WholeProcessGivesEveryTokenOnceInOrder) {
    // A token every 4 frames of audio; each window reports the tokens of its new audio, at the
    // window's frame index (the context frame is index 0) plus its global offset.
    class Speaking : public RecordingRecogniser {
        Result<WindowHypothesis> inferWindow(const std::vector<float>& s, std::int64_t n, std::int64_t valid, std::int64_t ctx,
                                             bool last, std::int64_t offset) override {
            (void)RecordingRecogniser::inferWindow(s, n, valid, ctx, last, offset);  // records the call
            WindowHypothesis h;
            h.encoderSequenceLength = valid + ctx;
            // Ids come from the absolute frame, so windows that share audio report the same id for
            // it. The timestamp adds ctx, which differs between the first window and the later
            // ones: frame 164 is id 41 at 164 in the first and at 165 in the second. The merge has
            // to pair them in spite of that.
            for (std::int64_t a = offset; a < offset + valid; ++a)
                if (a % 4 == 0) {
                    h.ySequence.push_back(a / 4);
                    h.timestamps.push_back(a + ctx);
                    h.tokenConfidences.push_back(0.8f);
                    h.tokenDurations.push_back(1);
                }
            return h;
        }
    };
    // These lengths take two, three and five windows, so they cover one join and several in a row.
    for (std::int64_t seconds : {20, 40, 61}) {
        SCOPED_TRACE(seconds);
        Speaking rec;
        const std::int64_t total = seconds * 16000;
        auto result = ChunkProcessor(counting_source(total), total).process(rec, std::chrono::steady_clock::now());
        ASSERT_TRUE(result.ok());
        ASSERT_TRUE(result->tokenTimings);
        const auto& timings = *result->tokenTimings;
        // The number of multiples of 4 among the frames. For 20 s there are 250 frames and (250 +
        // 3) / 4 = 63 tokens, at frames 0 to 248.
        ASSERT_EQ(timings.size(), static_cast<std::size_t>((total / 1280 + 3) / 4));
        // With the count right and each id equal to its index, no token can be missing, doubled or
        // out of order.
        for (std::size_t i = 0; i < timings.size(); ++i) EXPECT_EQ(timings[i].tokenId, static_cast<std::int64_t>(i));
    }
}

}  // namespace

/*
 * Transcribes long audio as a row of overlapping windows and joins their results into one token
 * list. WindowGeometry::make sets span, overlap and stride; process() runs each window through the
 * recogniser with a reset decoder state, then folds the token lists together from left to right
 * with mergeWindowTokens(). Two overlapping lists are aligned on tokens that agree in id and time,
 * or cut at a midpoint when there is nothing to align. Text, timings and confidence are built from
 * the merged list after the last window.
 */
#include "kestrowave/asr/chunk_processor.hpp"

#include <algorithm>
#include <cmath>

namespace kestrowave {
namespace {

// Keeps the token's position in its window's full list, so that a match among the candidates can
// be traced back when splicing; start and end are in seconds.
struct IndexedToken {
    std::int64_t index;
    WindowToken token;
    double start;
    double end;
};

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;  // candidate positions

// Holds references, so both lists must outlive it. lc and rc are the tokens near the overlap, and
// Pairs are positions in these two, not in left and right.
struct Merge {
    const std::vector<WindowToken>& left;
    const std::vector<WindowToken>& right;
    double frame;
    double overlap;
    double tolerance;
    double leftEnd = 0;
    double rightStart = 0;
    std::vector<IndexedToken> lc, rc;

    // Starts must lie less than half the overlap apart: for an overlap of 2 s, less than 1 s.
    bool agree(const IndexedToken& a, const IndexedToken& b) const {
        return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
    }

    // Tries each agreeing pair as a start and keeps the longest unbroken run; on a tie the first
    // one found stays.
    Pairs contiguousRun() const {
        Pairs best;
        for (std::size_t i = 0; i < lc.size(); ++i)
            for (std::size_t j = 0; j < rc.size(); ++j) {
                if (!agree(lc[i], rc[j])) continue;
                Pairs run;
                for (std::size_t a = i, b = j; a < lc.size() && b < rc.size() && agree(lc[a], rc[b]); ++a, ++b)
                    run.emplace_back(a, b);
                if (run.size() > best.size()) best = std::move(run);
            }
        return best;
    }

    // Longest common subsequence: unlike in a run, unmatched tokens may lie between matches.
    // t[i][j] is the best count for the first i left and j right candidates; walking back from the
    // far corner yields the pairs last to first, hence the reversal.
    Pairs subsequence() const {
        const std::size_t m = lc.size(), n = rc.size();
        std::vector<std::vector<std::size_t>> t(m + 1, std::vector<std::size_t>(n + 1, 0));
        for (std::size_t i = 1; i <= m; ++i)
            for (std::size_t j = 1; j <= n; ++j)
                t[i][j] = agree(lc[i - 1], rc[j - 1]) ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
        Pairs pairs;
        for (std::size_t i = m, j = n; i > 0 && j > 0;) {
            if (agree(lc[i - 1], rc[j - 1])) {
                pairs.emplace_back(i - 1, j - 1);
                --i;
                --j;
            } else if (t[i][j - 1] < t[i - 1][j]) {
                --i;
            } else {
                --j;
            }
        }
        std::reverse(pairs.begin(), pairs.end());
        return pairs;
    }

    // Needs at least one match. Left supplies what comes before the first match and the matched
    // tokens themselves, right what follows the last. Between matches the side with more tokens
    // wins, left on a tie. Left A B C D and right B X Y C E, matched on B and C, give A B X Y C E.
    std::vector<WindowToken> splice(const Pairs& matches) const {
        std::vector<WindowToken> out;
        auto a = [&](std::size_t p) { return static_cast<std::size_t>(lc[matches[p].first].index); };
        auto b = [&](std::size_t p) { return static_cast<std::size_t>(rc[matches[p].second].index); };
        out.insert(out.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(a(0)));
        for (std::size_t p = 0; p < matches.size(); ++p) {
            out.push_back(left[a(p)]);
            if (p + 1 == matches.size()) break;
            const std::size_t lg0 = a(p) + 1, lg1 = a(p + 1), rg0 = b(p) + 1, rg1 = b(p + 1);
            const std::size_t lgap = lg1 > lg0 ? lg1 - lg0 : 0, rgap = rg1 > rg0 ? rg1 - rg0 : 0;
            if (rgap > lgap)
                out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(rg0), right.begin() + static_cast<std::ptrdiff_t>(rg1));
            else if (lgap > 0)
                out.insert(out.end(), left.begin() + static_cast<std::ptrdiff_t>(lg0), left.begin() + static_cast<std::ptrdiff_t>(lg1));
        }
        const std::size_t tail = b(matches.size() - 1) + 1;
        if (tail < right.size()) out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(tail), right.end());
        return out;
    }

    // A left end of 15 s and a right start of 13 s cut at 14 s: left supplies the tokens before
    // that, right those after.
    std::vector<WindowToken> cutAtMidpoint() const {
        const double cut = (leftEnd + rightStart) / 2;
        std::vector<WindowToken> out;
        for (const auto& t : left)
            if (frame * static_cast<double>(t.timestamp) <= cut) out.push_back(t);
        for (const auto& t : right)
            if (frame * static_cast<double>(t.timestamp) >= cut) out.push_back(t);
        return out;
    }
};

IndexedToken indexed(std::size_t i, const WindowToken& t, double frame) {
    const double start = static_cast<double>(t.timestamp) * frame;
    return IndexedToken{static_cast<std::int64_t>(i), t, start, start + frame};
}

}  // namespace

// Sizes are in samples but whole frames, so window starts fall on frame boundaries. The overlap is
// at most half the span and the stride at least one frame, so the window loop advances. If a frame
// were 100 samples and 10 were usable, a wanted overlap of 250 would become 200 and the stride
// 800.
WindowGeometry WindowGeometry::make(std::int64_t sampleRate, double overlapSeconds, std::int64_t melContextSamples) {
    WindowGeometry g;
    const std::int64_t usable = std::max<std::int64_t>(kModelWindow - kMargin - melContextSamples, kFrame) / kFrame;
    g.span = usable * kFrame;
    const auto wanted = static_cast<std::int64_t>(std::trunc(overlapSeconds * static_cast<double>(sampleRate)));
    g.overlap = (std::min(usable * (kFrame / 2), wanted) / kFrame) * kFrame;
    g.stride = (std::max<std::int64_t>(g.span - g.overlap, kFrame) / kFrame) * kFrame;
    return g;
}

ChunkProcessor::ChunkProcessor(std::shared_ptr<const StreamingAudioSampleSource> sampleSource, std::int64_t totalSamples,
                               std::int64_t sampleRate, double overlapSeconds, std::int64_t melContextSamples)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(totalSamples),
      logger_("ChunkProcessor"),
      sampleRate_(sampleRate),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples) {}

// The left list's last token and the right list's first decide whether the two overlap, so both
// need to be in time order. Without an overlap they are simply put end to end.
std::vector<WindowToken> ChunkProcessor::mergeWindowTokens(const std::vector<WindowToken>& left,
                                                           const std::vector<WindowToken>& right, std::int64_t sampleRate,
                                                           double overlapSeconds) {
    if (left.empty()) return right;
    if (right.empty()) return left;
    Merge m{left, right, static_cast<double>(WindowGeometry::kFrame) / static_cast<double>(sampleRate), overlapSeconds,
            overlapSeconds * 0.5, 0, 0, {}, {}};
    m.leftEnd = m.frame + m.frame * static_cast<double>(left.back().timestamp);
    m.rightStart = m.frame * static_cast<double>(right.front().timestamp);
    if (m.leftEnd <= m.rightStart) {
        std::vector<WindowToken> out = left;
        out.insert(out.end(), right.begin(), right.end());
        return out;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        const auto t = indexed(i, left[i], m.frame);
        if (t.end > m.rightStart - overlapSeconds) m.lc.push_back(t);
    }
    for (std::size_t j = 0; j < right.size(); ++j) {
        const auto t = indexed(j, right[j], m.frame);
        if (t.start < m.leftEnd + overlapSeconds) m.rc.push_back(t);
    }
    if (m.lc.size() < 2 || m.rc.size() < 2) return m.cutAtMidpoint();
    Pairs matches = m.contiguousRun();
    // With two or more left candidates, half of them is at least 1, so an empty run goes on to the
    // subsequence search and splice() never gets an empty match list.
    if (matches.size() < m.lc.size() / 2) {
        matches = m.subsequence();
        if (matches.empty()) return m.cutAtMidpoint();
    }
    return m.splice(matches);
}

// A failed or cancelled window fails the whole call, with no partial text.
Result<ASRResult> ChunkProcessor::process(WindowRecogniser& recogniser, std::chrono::steady_clock::time_point startTime,
                                          const ProgressHandler& progress) const {
    const auto g = WindowGeometry::make(sampleRate_, overlapSeconds_, melContextSamples_);
    std::vector<std::vector<WindowToken>> windows;
    recogniser.beginDecoderState();
    if (totalSamples_ >= 1) {
        std::int64_t s = 0;
        // With a span of 1000, a stride of 800 and 2000 samples in all, windows start at 0, 800
        // and 1600.
        for (std::int64_t k = 0;; ++k) {
            if (recogniser.isCancelled()) return err(cancellation_error());
            const std::int64_t e = s + g.span;
            const std::int64_t end = std::min(e, totalSamples_);
            if (s >= end) break;
            recogniser.resetDecoderState();
            // Later windows also read some audio from before their start. It is left out of
            // validFrames and passed to the recogniser as a frame adjustment.
            const std::int64_t context = k == 0 ? 0 : melContextSamples_;
            const std::int64_t r = s - context;
            const std::int64_t n = end - r;
            std::vector<float> samples(static_cast<std::size_t>(std::max(n, WindowGeometry::kModelWindow)), 0.0f);
            if (auto copied = sampleSource_->copySamples(samples.data(), r, n); !copied)
                return err(Error{"StreamingAudioSampleSource", 0, copied.error()});
            std::vector<WindowToken> list;
            if (n > 0) {
                const auto validFrames = static_cast<std::int64_t>(
                    std::ceil(static_cast<double>(n - context) / static_cast<double>(WindowGeometry::kFrame)));
                auto hyp = recogniser.inferWindow(samples, n, validFrames, context / WindowGeometry::kFrame,
                                                  e >= totalSamples_, s / WindowGeometry::kFrame);
                if (!hyp) return err(hyp.error());
                auto& h = hyp.value();
                if (!h.ySequence.empty() && h.encoderSequenceLength != 0) {
                    if (h.ySequence.size() != h.timestamps.size() || h.ySequence.size() != h.tokenConfidences.size())
                        return err(ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned"));
                    // Durations of the wrong count become zeros, while misaligned timestamps or
                    // confidences are an error.
                    if (h.tokenDurations.size() != h.ySequence.size()) h.tokenDurations.assign(h.ySequence.size(), 0);
                    for (std::size_t i = 0; i < h.ySequence.size(); ++i)
                        list.push_back(WindowToken{h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], h.tokenDurations[i]});
                }
            }
            windows.push_back(std::move(list));
            if (e >= totalSamples_) break;
            // The last window has already left the loop, so the fractions reported here stay below
            // 1.0.
            if (progress)
                progress(std::min(std::max(static_cast<double>(end) / static_cast<double>(totalSamples_), 0.0), 1.0));
            s += g.stride;
            if (s >= totalSamples_) break;
        }
    }

    std::vector<WindowToken> merged = windows.empty() ? std::vector<WindowToken>{} : windows.front();
    for (std::size_t w = 1; w < windows.size(); ++w)
        merged = mergeWindowTokens(merged, windows[w], sampleRate_, overlapSeconds_);
    // Matched tokens may differ in time between windows, so a splice can leave the list slightly
    // out of order.
    if (merged.size() >= 2)
        std::stable_sort(merged.begin(), merged.end(),
                         [](const WindowToken& a, const WindowToken& b) { return a.timestamp < b.timestamp; });

    std::vector<std::int64_t> ids, timestamps, durations;
    std::vector<float> confidences;
    for (const auto& t : merged) {
        ids.push_back(t.token);
        timestamps.push_back(t.timestamp);
        confidences.push_back(t.confidence);
        durations.push_back(t.duration);
    }
    ASRResult result;
    result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    result.text = recogniser.assembleTranscriptText(ids);
    result.tokenTimings = recogniser.buildTokenTimings(ids, timestamps, confidences, durations);
    const auto first = result.text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) {
        result.confidence = 0.1f;
    } else if (confidences.empty() || confidences.size() != ids.size()) {
        recogniser.logger().warning("Expected token confidences but got none - this should not happen");
        result.confidence = 0.5f;
    } else {
        float sum = 0.0f;
        for (float c : confidences) sum += c;
        const float mean = sum / static_cast<float>(confidences.size());
        const float capped = std::isnan(mean) ? 1.0f : std::min(mean, 1.0f);
        result.confidence = capped >= 0.1f ? capped : 0.1f;
    }
    result.duration = static_cast<double>(totalSamples_) / static_cast<double>(recogniser.configuredSampleRate());
    return result;
}

}  // namespace kestrowave

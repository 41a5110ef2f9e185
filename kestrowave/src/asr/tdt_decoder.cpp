/*
 * Transducer decoding over encoder frames: for one frame the joint model turns the encoder vector
 * and the current decoder projection into a token, a probability and a duration, and the duration
 * says how far to move in time. Blanks move time only, while an emitted token goes through the
 * prediction network to give the next projection. Call holds the small arrays reused for these
 * runs, and prepare_decoder_step must fill the decoder input before joint_at runs. TdtDecoderState
 * carries the LSTM state, the last token and a time offset from one window to the next.
 */
#include "kestrowave/asr/tdt_decoder.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kestrowave/ml/aligned.hpp"

namespace kestrowave {
namespace {

const Shape kStateShape{2, 1, 640};
constexpr std::int64_t kProjection = 640;

// Guards the casts to the int stride arguments of cblas_scopy.
bool fits_in_int32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

std::string joined_dims(const Shape& shape) {
    std::string out;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += "x";
        out += std::to_string(shape[i]);
    }
    return out;
}

// Clears the whole storage span and not just count() elements, because strides may leave gaps
// between elements. An array without elements is left alone.
void zero_array(MultiArray& a) {
    if (a.count() > 0)
        std::memset(a.data(), 0, static_cast<std::size_t>(a.storage_span()) * data_type_size(a.dataType()));
}

// One joint result after checking: probability lies between 0 and 1, and duration is the value
// looked up in durationBins, not the index the model returned.
struct JointDecision {
    std::int64_t token;
    float probability;
    std::int64_t duration;
};

// Everything one call of decodeWithTimings works with.
class Call {
public:
    Call(const ASRConfig& config, PredictionOptions& options, Model& decoder, Model& joint, EncoderFrameView view,
         std::stop_token stop)
        : tdt_(config.tdtConfig), options_(options), decoder_(decoder), joint_(joint), view_(std::move(view)),
          stop_(std::move(stop)) {}

    // Has to succeed before predict, prepare_decoder_step or joint_at is called, since those
    // dereference the arrays made here. The arrays are then refilled for each run instead of being
    // allocated again.
    Status make_arrays() {
        auto targets = MultiArray::make({1, 1}, MultiArrayDataType::int32);
        if (!targets) return err(targets.error());
        targets_ = targets.value();
        auto length = MultiArray::make({1}, MultiArrayDataType::int32);
        if (!length) return err(length.error());
        targetLength_ = length.value();
        auto enc = ANEOptimizer::createANEAlignedArray({1, view_.hiddenSize, 1}, MultiArrayDataType::float32);
        if (!enc) return err(enc.error());
        encoderStep_ = enc.value();
        auto dec = ANEOptimizer::createANEAlignedArray({1, kProjection, 1}, MultiArrayDataType::float32);
        if (!dec) return err(dec.error());
        decoderStep_ = dec.value();
        auto id = MultiArray::make({1, 1, 1}, MultiArrayDataType::int32);
        if (!id) return err(id.error());
        tokenIdOut_ = id.value();
        auto prob = MultiArray::make({1, 1, 1}, MultiArrayDataType::float32);
        if (!prob) return err(prob.error());
        tokenProbOut_ = prob.value();
        auto duration = MultiArray::make({1, 1, 1}, MultiArrayDataType::int32);
        if (!duration) return err(duration.error());
        durationOut_ = duration.value();
        // The predictor gets one token per run, so the length stays 1 and is written just once.
        targetLength_->data_as<std::int32_t>()[0] = 1;
        // The joint input is built on the two step arrays, so what copyFrame and
        // prepare_decoder_step later write into them is what the joint model reads.
        jointInput_ = std::make_unique<ReusableJointInput>(encoderStep_, decoderStep_);
        encoderStepStride_ = encoderStep_->strides()[1];
        decoderInput_.set("target_length", targetLength_);
        decoderInput_.set("targets", targets_);
        return {};
    }

    // Polled by the decoding loops between model runs; a stop requested during a run is noticed at
    // the next poll.
    Status check_stop() const {
        if (stop_.stop_requested()) return err(cancellation_error());
        return {};
    }

    // Runs the prediction network on `token`; the new LSTM state is written into S's own arrays.
    Result<std::shared_ptr<FeatureProvider>> predict(std::int64_t token, TdtDecoderState& s) {
        // The input provider received targets_ in make_arrays, so a new token only rewrites its
        // single element.
        targets_->data_as<std::int32_t>()[0] = static_cast<std::int32_t>(token);
        // The same arrays serve as input here and as output backing below. A run therefore cannot
        // simply be repeated on the same s: the second one would start from the advanced state.
        decoderInput_.set("h_in", s.hiddenState);
        decoderInput_.set("c_in", s.cellState);
        // joint_at uses the same options_ with other output names, so its backings must be cleared
        // before this run's are added.
        options_.outputBackings.clear();
        options_.outputBackings.emplace("h_out", s.hiddenState);
        options_.outputBackings.emplace("c_out", s.cellState);
        auto out = decoder_.prediction(decoderInput_, options_);
        if (!out) return out;
        // Takes the arrays the model actually returned, in case they are not the backings offered
        // above.
        s.update(*out.value());
        return out;
    }

    // Moves s on by one token and returns the projection for it. Because the LSTM state advances
    // with each call, the decoding loops keep the projection and reuse it for as long as blanks
    // come.
    Result<ArrayRef> predict_projection(std::int64_t token, TdtDecoderState& s) {
        auto out = predict(token, s);
        if (!out) return err(out.error());
        ArrayRef p = out.value()->featureValue("decoder");
        if (!p) return err(ASRError::processingFailed("Invalid decoder output"));
        return p;
    }

    // Copies the 640 projection values from a 1x1x640 or 1x640x1 array into decoderStep_. joint_at
    // uses whatever was left there last, so one call serves several frames while the projection
    // stays the same.
    Status prepare_decoder_step(const MultiArray& p) {
        const Shape& shape = p.shape();
        if (shape.size() != 3)
            return err(ASRError::processingFailed("Invalid decoder projection rank: " + format_list(shape)));
        if (shape[0] != 1)
            return err(ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0])));
        if (p.dataType() != MultiArrayDataType::float32)
            return err(ASRError::processingFailed("Unsupported decoder projection type: " + data_type_name(p.dataType())));
        if (decoderStep_->dataType() != MultiArrayDataType::float32 || decoderStep_->shape() != Shape{1, kProjection, 1})
            return err(ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                                  joined_dims(decoderStep_->shape())));
        std::size_t hiddenAxis, timeAxis;
        if (shape[2] == kProjection) {
            hiddenAxis = 2;
            timeAxis = 1;
        } else if (shape[1] == kProjection) {
            hiddenAxis = 1;
            timeAxis = 2;
        } else {
            return err(ASRError::processingFailed("Decoder projection hidden size mismatch: " + format_list(shape)));
        }
        if (shape[timeAxis] != 1)
            return err(ASRError::processingFailed("Decoder projection time axis must be 1: " + format_list(shape)));
        std::int64_t destinationStride = decoderStep_->strides()[1];
        if (!fits_in_int32(destinationStride))
            return err(ASRError::processingFailed("Decoder destination stride exceeds supported range"));
        std::int64_t s = p.strides()[hiddenAxis];
        // The last element read sits at 639 * s and must lie below count(). The division test
        // comes first so that a huge stride is refused before the product could overflow. With a
        // count of 640 the limit is 639 / 639 = 1, so a stride of 2 is refused.
        if (s < 0 || (s > 0 && s > (p.count() - 1) / (kProjection - 1)) || (kProjection - 1) * s >= p.count())
            return err(ASRError::processingFailed("Decoder projection stride exceeds buffer bounds"));
        const float* source = p.data_as<float>();
        float* destination = decoderStep_->data_as<float>();
        if (s == 1 && destinationStride == 1) {
            if (source != destination) std::memmove(destination, source, kProjection * sizeof(float));
            return {};
        }
        if (!fits_in_int32(s)) return err(ASRError::processingFailed("Decoder projection stride exceeds supported range"));
        cblas_scopy(static_cast<int>(kProjection), source, static_cast<int>(s), destination,
                    static_cast<int>(destinationStride));
        return {};
    }

    // Pairs one encoder frame with the projection last given to prepare_decoder_step. A frame
    // outside the view is an error from copyFrame, which is why the callers limit their index
    // first.
    Result<JointDecision> joint_at(std::int64_t frame) {
        if (auto copied = view_.copyFrame(frame, encoderStep_->data_as<float>(), encoderStepStride_); !copied)
            return err(copied.error());
        ANEOptimizer::prefetchToNeuralEngine(*encoderStep_);
        ANEOptimizer::prefetchToNeuralEngine(*decoderStep_);
        // Drops the predictor's h_out and c_out backings, which predict may have left in the
        // shared options.
        options_.outputBackings.clear();
        options_.outputBackings.emplace("token_id", tokenIdOut_);
        options_.outputBackings.emplace("token_prob", tokenProbOut_);
        options_.outputBackings.emplace("duration", durationOut_);
        auto out = joint_.prediction(*jointInput_, options_);
        if (!out) return err(out.error());
        ArrayRef id = out.value()->featureValue("token_id");
        if (!id) return err(ASRError::processingFailed("Joint decision output missing token_id"));
        ArrayRef prob = out.value()->featureValue("token_prob");
        if (!prob) return err(ASRError::processingFailed("Joint decision output missing token_prob"));
        ArrayRef duration = out.value()->featureValue("duration");
        if (!duration) return err(ASRError::processingFailed("Joint decision output missing duration"));
        if (id->count() != 1 || prob->count() != 1 || duration->count() != 1)
            return err(ASRError::processingFailed("Joint decision returned unexpected tensor shapes"));
        auto k = static_cast<std::int32_t>(id->get(0));
        auto p = static_cast<float>(prob->get(0));
        auto x = static_cast<std::int32_t>(duration->get(0));
        // NaN passes through comparisons unbounded, so non-finite values become 0 before the
        // clamp. A value such as 1.02 becomes 1.
        float probability = std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.0f;
        const auto& bins = tdt_.durationBins;
        // The model returns an index into durationBins. With bins of 0, 2 and 4, index 2 means a
        // duration of 4 and index 3 is an error.
        if (x < 0 || static_cast<std::size_t>(x) >= bins.size())
            return err(ASRError::processingFailed("Duration bin index out of range: " + std::to_string(x)));
        return JointDecision{k, probability, bins[static_cast<std::size_t>(x)]};
    }

    // The references are borrowed from decodeWithTimings and its caller, so a Call must not
    // outlive that call.
    const TdtConfig& tdt_;
    PredictionOptions& options_;
    Model& decoder_;
    Model& joint_;
    EncoderFrameView view_;
    std::stop_token stop_;
    ArrayRef targets_, targetLength_, encoderStep_, decoderStep_, tokenIdOut_, tokenProbOut_, durationOut_;
    // Held by pointer because it needs the step arrays, which do not exist until make_arrays has
    // run.
    std::unique_ptr<ReusableJointInput> jointInput_;
    DictionaryFeatureProvider decoderInput_;
    std::int64_t encoderStepStride_ = 1;
};

// Result for a window with nothing to decode: no tokens, and the state as it was passed in.
TdtHypothesis empty_hypothesis(const TdtDecoderState& state) {
    TdtHypothesis h;
    h.decState = state;
    return h;
}

}  // namespace

// Allocation errors go back to the caller. Both arrays are zeroed explicitly, so a new state does
// not depend on what the allocator leaves in memory.
Result<TdtDecoderState> TdtDecoderState::create() {
    auto hidden = ANEOptimizer::createANEAlignedArray(kStateShape, MultiArrayDataType::float32);
    if (!hidden) return err(hidden.error());
    auto cell = ANEOptimizer::createANEAlignedArray(kStateShape, MultiArrayDataType::float32);
    if (!cell) return err(cell.error());
    TdtDecoderState state;
    state.hiddenState = hidden.value();
    state.cellState = cell.value();
    zero_array(*state.hiddenState);
    zero_array(*state.cellState);
    return state;
}

// For callers with no way to report an allocation error: a failure is logged and the process
// aborts.
TdtDecoderState TdtDecoderState::make() {
    auto state = create();
    if (!state) {
        AppLogger("TDT").fault("Failed to allocate decoder state: " + state.error().description);
        std::abort();
    }
    return std::move(state.value());
}

// Zeroes the arrays in place, so hiddenState and cellState must already be set. With lastToken and
// predictorOutput both empty, the next decodeWithTimings primes the predictor on blank again.
void TdtDecoderState::reset() {
    zero_array(*hiddenState);
    zero_array(*cellState);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

// An output the model did not return leaves the matching array as it was.
void TdtDecoderState::update(const FeatureProvider& output) {
    if (ArrayRef h = output.featureValue("h_out")) hiddenState = std::move(h);
    if (ArrayRef c = output.featureValue("c_out")) cellState = std::move(c);
}

ArrayRef ReusableJointInput::featureValue(std::string_view name) const {
    if (name == "encoder_step") return encoderStep_;
    if (name == "decoder_step") return decoderStep_;
    return nullptr;
}

// Works in stages: find the start frame, emit tokens until time or the token cap runs out, and on
// the last window try a few more steps near the end. Timestamps are frame indices within this
// window plus g. E also limits the frames the view will serve, and the decoding end is the smaller
// of E and F.
Result<TdtHypothesis> TdtDecoderV3::decodeWithTimings(ArrayRef encoderOutput, std::int64_t E, std::int64_t F,
                                                      Model& decoderModel, Model& jointModel, TdtDecoderState& state,
                                                      std::int64_t c, bool lastWindow, std::int64_t g,
                                                      std::stop_token stop) {
    if (E < 2) return empty_hypothesis(state);
    auto view = EncoderFrameView::make(std::move(encoderOutput), E);
    if (!view) return err(view.error());

    std::int64_t t0 = c;
    if (state.timeJump) {
        std::int64_t j = *state.timeJump;
        // A stored jump shifts the start: a jump of 3 with c at 4 starts at frame 7, and a jump of
        // -5 with c at 2 is held at 0. When both are 0 the start is frame 25.
        t0 = (j == 0 && c == 0) ? 25 : std::max<std::int64_t>(0, j + c);
    }
    const std::int64_t T = std::min(E, F);
    if (t0 >= T) return empty_hypothesis(state);

    const TdtConfig& tdt = config_.tdtConfig;
    const std::int64_t blank = tdt.blankId;
    Call call(config_, options_, decoderModel, jointModel, std::move(view.value()), stop);
    if (auto made = call.make_arrays(); !made) return err(made.error());

    TdtDecoderState working = state;
    // With neither a last token nor a projection there is no context yet, so a run on blank
    // supplies the first projection. carried stays empty after this, since blank is not an emitted
    // token.
    if (!state.lastToken && !state.predictorOutput) {
        // Priming: a fresh all-zero state, run once on blank.
        auto zero = TdtDecoderState::make();
        copy_elements(*zero.hiddenState, *state.hiddenState);
        copy_elements(*zero.cellState, *state.cellState);
        TdtDecoderState s = state;
        s.predictorOutput.reset();
        auto p = call.predict_projection(blank, s);
        if (!p) return err(p.error());
        state.predictorOutput = p.value();
        working = s;
    }

    TdtHypothesis h;
    std::optional<std::int64_t> carried = state.lastToken;
    std::int64_t lastEmission = -1;
    std::int64_t n = 0;
    std::int64_t m = 0;
    std::int64_t t = t0;

    // Reuses the current projection when there is one. Otherwise the predictor runs on the last
    // token, or on blank if none has been emitted, and that run advances working.
    auto projection = [&]() -> Result<ArrayRef> {
        if (state.predictorOutput) return state.predictorOutput;
        return call.predict_projection(carried.value_or(blank), working);
    };

    while (t < T) {
        if (auto s = call.check_stop(); !s) return err(s.error());
        auto p = projection();
        if (!p) return err(p.error());
        if (auto prepared = call.prepare_decoder_step(*p.value()); !prepared) return err(prepared.error());
        auto j = call.joint_at(std::min(t, T - 1));
        if (!j) return err(j.error());
        JointDecision d = j.value();
        std::int64_t skip;
        // A blank moves at least one frame, or the loop would see the same inputs again. A token
        // of duration 0 may stay on its frame once, but a second one on that frame is pushed on by
        // 1.
        if (d.token == blank)
            skip = std::max<std::int64_t>(d.duration, 1);
        else if (d.duration == 0 && t == lastEmission)
            skip = 1;
        else
            skip = d.duration;
        std::int64_t u = t + skip;
        // Steps over blanks without touching the predictor: a blank leaves the projection
        // unchanged, so decoderStep_ is still valid and only the encoder frame is replaced. Time
        // has moved past lastEmission by now, so the repeat test used above is not needed here.
        while (d.token == blank && u < T) {
            t = u;
            if (auto s = call.check_stop(); !s) return err(s.error());
            j = call.joint_at(std::min(t, T - 1));
            if (!j) return err(j.error());
            d = j.value();
            skip = d.token == blank ? std::max<std::int64_t>(d.duration, 1) : d.duration;
            u = t + skip;
        }
        // Checked before emission, so a decision that reaches T ends the loop without adding a
        // token. With T at 100, t at 98 and a skip of 4, t becomes 102 and the overshoot of 2 goes
        // into timeJump.
        if (u >= T) {
            t = u;
            break;
        }
        // Only non-blank tokens get here, because the loop above leaves on a blank only when u has
        // reached T. Each outer pass either breaks or raises m, so this cap also guarantees that
        // the loop ends when durations are 0.
        if (++m > tdt.maxTokensPerChunk) {
            t = u;
            break;
        }
        h.ySequence.push_back(d.token);
        h.timestamps.push_back(t + g);
        h.tokenConfidences.push_back(d.probability);
        h.tokenDurations.push_back(skip);
        h.score += d.probability;
        carried = d.token;
        // The emitted token becomes the predictor's next input. Its projection is stored in state,
        // where the projection lambda finds it on the next pass.
        auto next = call.predict_projection(d.token, working);
        if (!next) return err(next.error());
        state.predictorOutput = next.value();
        bool forced;
        // n counts tokens emitted on one frame. With maxSymbolsPerStep at 2 and two tokens of
        // duration 0 on frame 10, the first sets n to 1 and the second makes it 2, which forces a
        // move.
        if (t == lastEmission) {
            ++n;
            forced = n >= tdt.maxSymbolsPerStep;
        } else {
            forced = tdt.maxSymbolsPerStep < 2;
            if (!forced) {
                n = 1;
                lastEmission = t;
            }
        }
        if (forced) {
            // A forced move adds one frame to the skip already taken: from frame 10 with a skip of
            // 1, u goes from 11 to 12. The limit of T - 1 keeps the last frame available for
            // another pass.
            u = std::min(u + 1, T - 1);
            n = 0;
            lastEmission = -1;
        }
        t = u;
    }

    // Flushes tokens still pending at the end of the audio, since no later window will pick them
    // up. It makes at most maxSymbolsPerStep joint runs and stops early after
    // consecutiveBlankLimit blanks in a row.
    if (lastWindow && tdt.maxSymbolsPerStep >= 1) {
        std::int64_t tf = t;
        std::int64_t blanks = 0;
        std::int64_t i = 0;
        ArrayRef q = state.predictorOutput;
        const std::int64_t C = call.view_.count;
        for (std::int64_t step = 0; step < tdt.maxSymbolsPerStep; ++step) {
            if (blanks >= tdt.consecutiveBlankLimit) break;
            if (auto s = call.check_stop(); !s) return err(s.error());
            ArrayRef p = q;
            if (!p) {
                auto run = call.predict_projection(carried.value_or(blank), working);
                if (!run) return err(run.error());
                p = run.value();
            }
            if (auto prepared = call.prepare_decoder_step(*p); !prepared) return err(prepared.error());
            // Successive steps rotate through the current position, the last frame and the one
            // before it, each limited to what the view holds. With T and C at 50 and tf at 50, the
            // frames are 49, 49 and 48.
            const std::int64_t frames[3] = {std::min(tf, C - 1), std::min(T - 1, C - 1),
                                            std::min(std::max<std::int64_t>(T - 2, 0), C - 1)};
            auto j = call.joint_at(frames[i % 3]);
            if (!j) return err(j.error());
            const JointDecision d = j.value();
            std::int64_t skip;
            if (d.token == blank) {
                ++blanks;
                skip = std::max<std::int64_t>(d.duration, 1);
            } else {
                h.ySequence.push_back(d.token);
                // The time comes from tf, not from the rotated frame the joint model was given,
                // and is held at T - 1 because tf may already have reached the end.
                h.timestamps.push_back(std::min(T - 1, tf) + g);
                h.tokenConfidences.push_back(d.probability);
                h.tokenDurations.push_back(d.duration);
                h.score += d.probability;
                carried = d.token;
                auto next = call.predict_projection(d.token, working);
                if (!next) return err(next.error());
                q = next.value();
                state.predictorOutput = q;
                // A token restarts the count, so only an unbroken run of blanks ends the flush.
                blanks = 0;
                skip = std::max<std::int64_t>(d.duration, 1);
            }
            tf = std::min(tf + skip, T);
            ++i;
        }
    }

    state.hiddenState = working.hiddenState;
    state.cellState = working.cellState;
    state.predictorOutput = working.predictorOutput;
    state.lastToken = carried;
    // After one of these tokens the stored projection is dropped. As lastToken is set, the next
    // call skips priming and runs the predictor on that token instead.
    if (carried && std::find(std::begin(kProjectionResetTokens), std::end(kProjectionResetTokens), *carried) !=
                       std::end(kProjectionResetTokens))
        state.predictorOutput.reset();
    // The last window has no successor to pass an offset to. Otherwise the offset is positive when
    // decoding ran past T, and negative when the token cap stopped it early: t at 90 with T at 100
    // gives -10.
    if (lastWindow)
        state.timeJump.reset();
    else
        state.timeJump = t - T;
    h.decState = working;
    h.lastToken = carried;
    return h;
}

}  // namespace kestrowave

#pragma once
// Greedy token-and-duration decoding of one window's encoder output: a prediction network turns
// the last token into a projection, a joint network picks a token, its probability and how many
// frames to skip. The prediction network's state is owned by the caller and changed in place.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "kestrowave/asr/frame_view.hpp"
#include "kestrowave/asr/types.hpp"
#include "kestrowave/ml/model.hpp"
#include "kestrowave/shared/logging.hpp"

namespace kestrowave {

struct TdtDecoderState {
    ArrayRef hiddenState;  // float32 [2, 1, 640]
    ArrayRef cellState;    // float32 [2, 1, 640]
    std::optional<std::int64_t> lastToken;
    ArrayRef predictorOutput;  // may be empty
    std::optional<std::int64_t> timeJump;

    // A new all-zero state; fails when the aligned memory cannot be had.
    static Result<TdtDecoderState> create();
    // As create, but stops the process when the memory cannot be had.
    static TdtDecoderState make();
    void reset();
    void update(const FeatureProvider& output);
};

struct TdtHypothesis {
    float score = 0;
    std::vector<std::int64_t> ySequence;
    std::optional<TdtDecoderState> decState;
    std::vector<std::int64_t> timestamps;
    std::vector<std::int64_t> tokenDurations;
    std::vector<float> tokenConfidences;
    std::optional<std::int64_t> lastToken;
};

// The joint network's input: reads the two step arrays at prediction time, so they are refilled
// in place between runs.
class ReusableJointInput final : public FeatureProvider {
public:
    ReusableJointInput(ArrayRef encoderStep, ArrayRef decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}
    std::vector<std::string> featureNames() const override { return {"decoder_step", "encoder_step"}; }
    ArrayRef featureValue(std::string_view name) const override;

private:
    ArrayRef encoderStep_;
    ArrayRef decoderStep_;
};

class TdtDecoderV3 {
public:
    TdtDecoderV3(AppLogger logger, ASRConfig config, PredictionOptions predictionOptions)
        : logger_(std::move(logger)), config_(std::move(config)), options_(std::move(predictionOptions)) {}

    // Decodes frames [start, min(E, F)) of `encoderOutput`. `contextFrameAdjustment` frames at
    // the window's start belong to the previous window; `globalFrameOffset` is added to every
    // emitted frame; `lastWindow` enables the final flush. `stop` is checked at every step.
    Result<TdtHypothesis> decodeWithTimings(ArrayRef encoderOutput, std::int64_t encoderSequenceLength,
                                            std::int64_t validFrames, Model& decoderModel, Model& jointModel,
                                            TdtDecoderState& state, std::int64_t contextFrameAdjustment,
                                            bool lastWindow, std::int64_t globalFrameOffset,
                                            std::stop_token stop = {});

private:
    AppLogger logger_;
    ASRConfig config_;
    PredictionOptions options_;
};

// Token ids after which the cached projection is dropped at the end of a call.
inline constexpr std::int64_t kProjectionResetTokens[] = {7883, 7952, 7948};

}  // namespace kestrowave

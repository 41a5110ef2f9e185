#pragma once
// A read-only view over the encoder output that copies one frame's hidden values straight from
// the array's storage, whichever of the two layouts ([1, 1024, T] or [1, T, 1024]) it has.
#include <cstdint>

#include "kestrowave/asr/types.hpp"
#include "kestrowave/ml/multi_array.hpp"

namespace kestrowave {

struct EncoderFrameView {
    std::int64_t hiddenSize = 1024;
    std::int64_t count = 0;
    ArrayRef array;
    std::int64_t timeAxis = 2;
    std::int64_t hiddenAxis = 1;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    std::int64_t timeBaseOffset = 0;
    const float* basePointer = nullptr;

    static Result<EncoderFrameView> make(ArrayRef encoderOutput, std::int64_t validLength);
    Status copyFrame(std::int64_t t, float* destination, std::int64_t destinationStride) const;
};

}  // namespace kestrowave

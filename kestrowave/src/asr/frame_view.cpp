/*
 * Wraps an encoder output of shape [1, a, b] so that one time frame at a time can be copied out,
 * whichever of the two axes holds the 1024 hidden values. make checks rank, batch, hidden size and
 * element type, records the stride of both axes and limits the frame count, then keeps the array
 * reference so that basePointer goes on pointing at live storage. copyFrame relies on those values
 * to gather one frame into a caller's buffer.
 */
#include "kestrowave/asr/frame_view.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrowave {
namespace {

bool fits_int32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

Result<EncoderFrameView> EncoderFrameView::make(ArrayRef encoderOutput, std::int64_t validLength) {
    const Shape& shape = encoderOutput->shape();
    if (shape.size() != 3) return err(ASRError::processingFailed("Invalid encoder output shape: " + format_list(shape)));
    if (shape[0] != 1)
        return err(ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0])));
    EncoderFrameView view;
    // Axis 1 is tried first, so a 1x1024x1024 array is read as hidden by time. A 1x188x1024 array
    // reaches the second branch and gets time axis 1.
    if (shape[1] == 1024) {
        view.hiddenAxis = 1;
        view.timeAxis = 2;
    } else if (shape[2] == 1024) {
        view.hiddenAxis = 2;
        view.timeAxis = 1;
    } else {
        return err(ASRError::processingFailed("Encoder hidden size mismatch: " + format_list(shape)));
    }
    const Shape& strides = encoderOutput->strides();
    view.hiddenStride = strides[view.hiddenAxis];
    view.timeStride = strides[view.timeAxis];
    // The smaller bound wins: 188 stored frames with validLength 150 give a count of 150, and
    // copyFrame then refuses index 150 and above. A zero or negative validLength ends in the error
    // below.
    view.count = std::min(shape[view.timeAxis], validLength);
    if (view.count < 1) return err(ASRError::processingFailed("Encoder output has no frames"));
    if (encoderOutput->dataType() != MultiArrayDataType::float32)
        return err(ASRError::processingFailed("Unsupported encoder output type: " +
                                              data_type_name(encoderOutput->dataType())));
    // Arrays never carry negative strides, and every frame lies inside the storage: the
    // array's own strides describe it.
    view.basePointer = encoderOutput->data_as<float>();
    view.timeBaseOffset = 0;
    view.hiddenSize = 1024;
    view.array = std::move(encoderOutput);
    return view;
}

Status EncoderFrameView::copyFrame(std::int64_t t, float* destination, std::int64_t destinationStride) const {
    if (t < 0 || t >= count)
        return err(ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(t)));
    std::int64_t offset = t * timeStride + timeBaseOffset;
    if (hiddenStride == 0) return err(ASRError::processingFailed("Invalid hidden stride: 0"));
    if (!fits_int32(hiddenSize)) return err(ASRError::processingFailed("Hidden size exceeds supported range"));
    if (!fits_int32(hiddenStride)) return err(ASRError::processingFailed("Hidden stride exceeds supported range"));
    if (!fits_int32(destinationStride))
        return err(ASRError::processingFailed("Destination stride exceeds supported range"));
    const float* source = basePointer + offset;
    // Adjacent floats on both sides allow one block copy, and memmove also copes with overlapping
    // ranges. Other strides go through cblas_scopy, whose arguments are cast to int, hence the
    // range checks above.
    if (hiddenStride == 1 && destinationStride == 1) {
        if (source != destination)
            std::memmove(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
        return {};
    }
    cblas_scopy(static_cast<int>(hiddenSize), source, static_cast<int>(hiddenStride), destination,
                static_cast<int>(destinationStride));
    return {};
}

}  // namespace kestrowave

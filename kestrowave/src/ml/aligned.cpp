/*
 * Allocates multi-arrays whose base address and byte size are multiples of aneAlignment, with the
 * rows of shapes of two or more axes padded to aneTileSize. Strides are computed first, the byte
 * count follows from them, and MultiArray::wrap then takes over the block with a free-based
 * deallocator. The ANEOptimizer functions forward to this code and restate its errors in their own
 * domain.
 */
#include "kestrowave/ml/aligned.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace kestrowave {

std::string describe(ANEMemoryError error) {
    switch (error) {
        case ANEMemoryError::allocationFailed: return "ANEMemoryError.allocationFailed";
        case ANEMemoryError::invalidShape: return "ANEMemoryError.invalidShape";
        case ANEMemoryError::unsupportedDataType: return "ANEMemoryError.unsupportedDataType";
    }
    return "ANEMemoryError";
}

namespace ANEMemoryUtils {

// Works from the last axis outwards, counting in elements. If the tile size were 16, shape {2, 3,
// 20} would round its row to 32 and give strides {96, 32, 1}.
Shape calculateOptimalStrides(const Shape& shape) {
    if (shape.empty()) return {};
    Shape strides(shape.size());
    std::size_t n = shape.size();
    strides[n - 1] = 1;
    std::int64_t a = (shape[n - 1] + aneTileSize - 1) / aneTileSize * aneTileSize;
    for (std::size_t i = n - 1; i-- > 0;) {
        strides[i] = a;
        a *= shape[i];
    }
    return strides;
}

std::size_t getElementSize(MultiArrayDataType type) {
    switch (type) {
        case MultiArrayDataType::float16: return 2;
        case MultiArrayDataType::float64: return 8;
        default: return 4;
    }
}

Result<ArrayRef> createAlignedArray(const Shape& shape, MultiArrayDataType type, bool zeroClear) {
    auto failed = [] {
        return err(Error{"ANEMemoryError", static_cast<std::int64_t>(ANEMemoryError::allocationFailed),
                         describe(ANEMemoryError::allocationFailed)});
    };
    for (std::int64_t d : shape)
        if (d < 0) return failed();
    Shape strides = calculateOptimalStrides(shape);
    // Sizes that overflow cannot be allocated either.
    constexpr std::uint64_t limit = std::numeric_limits<std::int64_t>::max() / 16;
    std::uint64_t elements = 0;
    if (!shape.empty()) {
        elements = static_cast<std::uint64_t>(shape[shape.size() - 1] + aneTileSize - 1) / aneTileSize * aneTileSize;
        for (std::size_t i = shape.size() - 1; i-- > 0;) {
            // Dividing the limit keeps the test itself from wrapping. The limit is a sixteenth of
            // the int64 range, which leaves room for up to 8 bytes per element and the final
            // rounding.
            if (shape[i] != 0 && elements > limit / static_cast<std::uint64_t>(shape[i])) return failed();
            elements *= static_cast<std::uint64_t>(shape[i]);
        }
        if (elements > limit) return failed();
        // With one axis the stride is 1, so this is the plain length without row padding; with
        // more axes it equals the product above.
        elements = static_cast<std::uint64_t>(strides[0] * shape[0]);
    }
    std::uint64_t bytes = elements * getElementSize(type);
    bytes = (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
    // Scalar and zero-element shapes still get one alignment unit, so there is a real pointer to
    // own.
    if (bytes < static_cast<std::uint64_t>(aneAlignment)) bytes = aneAlignment;
    void* memory = nullptr;
    if (posix_memalign(&memory, aneAlignment, bytes) != 0 || memory == nullptr) return failed();
    if (zeroClear) std::memset(memory, 0, bytes);
    // If wrap refuses the shape it runs the deallocator itself, so the block must not be freed
    // here.
    return MultiArray::wrap(memory, shape, type, strides, [](void* p) { std::free(p); });
}

}  // namespace ANEMemoryUtils

namespace ANEOptimizer {

Shape calculateOptimalStrides(const Shape& shape, MultiArrayDataType) {
    return ANEMemoryUtils::calculateOptimalStrides(shape);
}

Result<ArrayRef> createANEAlignedArray(const Shape& shape, MultiArrayDataType type) {
    auto made = ANEMemoryUtils::createAlignedArray(shape, type, false);
    if (made) return made;
    const Error& e = made.error();
    std::string text = e.domain == "ANEMemoryError" &&
                               e.code == static_cast<std::int64_t>(ANEMemoryError::allocationFailed)
                           ? "Failed to allocate ANE-aligned memory"
                           : "ANE memory allocation error: " + e.description;
    return err(Error{"ANEOptimizer", -1, std::move(text)});
}

// Reads the first and last elements through volatile variables, which keeps the compiler from
// dropping the loads. An empty array has no valid index and is skipped.
void prefetchToNeuralEngine(const MultiArray& array) {
    if (array.count() < 1) return;
    volatile double first = array.get(0);
    volatile double last = array.get(array.count() - 1);
    (void)first;
    (void)last;
}

}  // namespace ANEOptimizer
}  // namespace kestrowave

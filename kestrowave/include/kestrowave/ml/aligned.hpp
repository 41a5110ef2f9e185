#pragma once
// Arrays the engine hands to the models again and again, allocated 64-byte aligned with the
// innermost dimension padded to a multiple of 16 elements.
#include <cstdint>
#include <string>
#include <vector>

#include "kestrowave/ml/multi_array.hpp"

namespace kestrowave {

enum class ANEMemoryError { allocationFailed, invalidShape, unsupportedDataType };

// "Allocation failed", ...
std::string describe(ANEMemoryError error);

namespace ANEMemoryUtils {
inline constexpr std::int64_t aneAlignment = 64;
inline constexpr std::int64_t aneTileSize = 16;

Shape calculateOptimalStrides(const Shape& shape);
std::size_t getElementSize(MultiArrayDataType type);
// Fails with `ANEMemoryError::allocationFailed` (domain "ANEMemoryError") or the array's error.
Result<ArrayRef> createAlignedArray(const Shape& shape, MultiArrayDataType type, bool zeroClear);
}  // namespace ANEMemoryUtils

namespace ANEOptimizer {
inline constexpr std::int64_t aneAlignment = ANEMemoryUtils::aneAlignment;
inline constexpr std::int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

Shape calculateOptimalStrides(const Shape& shape, MultiArrayDataType type);
// Contents not cleared. Fails with domain "ANEOptimizer", code -1.
Result<ArrayRef> createANEAlignedArray(const Shape& shape, MultiArrayDataType type);
// Touches the first and last element so both ends of the storage are in cache.
void prefetchToNeuralEngine(const MultiArray& array);
}  // namespace ANEOptimizer

}  // namespace kestrowave

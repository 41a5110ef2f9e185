#pragma once
// The greedy choice shared by the decoders.
#include <cstddef>
#include <optional>
#include <span>

namespace tarsel {

// Index of the largest value scanning from 0; a later value replaces the current maximum unless
// the maximum is strictly greater, so ties (and NaN comparisons) go to the later index.
// Nothing for an empty list.
std::optional<std::size_t> best_index(std::span<const float> values);

}  // namespace tarsel

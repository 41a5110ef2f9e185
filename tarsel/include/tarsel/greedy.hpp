#pragma once
// The greedy choices shared by the decoders.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tarsel {

// Index of the largest value scanning from 0; a later value replaces the current maximum unless
// the maximum is strictly greater, so ties (and NaN comparisons) go to the later index.
// Nothing for an empty list.
std::optional<std::size_t> best_index(std::span<const float> values);

// Index of the largest value, the lowest among equal maxima. NaN never wins; with no value above
// minus infinity (or no values at all) the index is 0.
std::size_t first_best_index(std::span<const float> values);

// One token kept by greedy CTC decoding, with the frame it came from.
struct CtcEmission {
    std::size_t id = 0;
    std::size_t frame = 0;
};

// Greedy CTC over `frames` rows of `classes` scores laid out row after row: each frame's id is
// its first_best_index; an id is kept when it differs from the previous frame's id (the first
// frame always counts) and from `blank`. The previous id follows every frame, blanks included, so
// a token repeated across a blank is kept twice.
std::vector<CtcEmission> ctc_greedy(std::span<const float> scores, std::size_t frames, std::size_t classes,
                                    std::optional<std::size_t> blank);

}  // namespace tarsel

/*
 * Picks the index of the highest score and collapses rows of per-frame scores into CTC emissions.
 * The two searches differ on ties: best_index keeps the last of equal maxima, first_best_index the
 * first, and ctc_greedy runs the latter on each frame.
 */
#include "tarsel/greedy.hpp"

#include <cmath>
#include <limits>

#include "tarsel/invariant.hpp"

namespace tarsel {

std::optional<std::size_t> best_index(std::span<const float> values) {
    if (values.empty()) return std::nullopt;
    std::size_t best = 0;
    float best_value = values[0];
    for (std::size_t i = 1; i < values.size(); ++i) {
        // Negated so that an unordered comparison also replaces: {1, NaN, 0} moves to index 1,
        // then to 2.
        if (!(best_value > values[i])) {
            best = i;
            best_value = values[i];
        }
    }
    return best;
}

std::size_t first_best_index(std::span<const float> values) {
    std::size_t best = 0;
    float best_value = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A NaN compares false and so never replaces the maximum.
        if (values[i] > best_value) {
            best = i;
            best_value = values[i];
        }
    }
    return best;
}

std::vector<CtcEmission> ctc_greedy(std::span<const float> scores, std::size_t frames, std::size_t classes,
                                    std::optional<std::size_t> blank) {
    // Dividing keeps frames * classes from overflowing; the zero test guards the division.
    ensure(frames == 0 || classes <= scores.size() / frames, "{} frames of {} classes from {} scores", frames,
           classes, scores.size());
    std::vector<CtcEmission> kept;
    std::optional<std::size_t> previous;
    for (std::size_t t = 0; t < frames; ++t) {
        const std::size_t id = first_best_index(scores.subspan(t * classes, classes));
        if (id != previous && id != blank) kept.push_back({id, t});
        // Updated on blanks too, so a blank separates repeats: 5, 5, blank, 5 keeps frames 0 and
        // 3.
        previous = id;
    }
    return kept;
}

}  // namespace tarsel

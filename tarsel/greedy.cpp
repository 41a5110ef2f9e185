#include "tarsel/greedy.hpp"

namespace tarsel {

std::optional<std::size_t> best_index(std::span<const float> values) {
    if (values.empty()) return std::nullopt;
    std::size_t best = 0;
    float best_value = values[0];
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (!(best_value > values[i])) {
            best = i;
            best_value = values[i];
        }
    }
    return best;
}

}  // namespace tarsel

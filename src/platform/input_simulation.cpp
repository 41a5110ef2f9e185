/*
 * Gives fixed texts for simulated keys and their directions, where Press reads "down" and Release
 * reads "up".
 */
#include "platform/input_simulation.hpp"

namespace sorvi::platform {

std::string_view sim_key_name(SimKey key) {
    switch (key) {
        case SimKey::Command: return "Command";
        case SimKey::Control: return "Control";
        case SimKey::Shift: return "Shift";
        case SimKey::Meta: return "Meta";
        case SimKey::Return: return "Return";
        case SimKey::Insert: return "Insert";
        case SimKey::V: return "V";
    }
    // Reached only by a value outside the enumeration; a new SimKey needs its own case above.
    return "?";
}

std::string_view key_direction_name(KeyDirection direction) {
    switch (direction) {
        case KeyDirection::Press: return "down";
        case KeyDirection::Release: return "up";
        case KeyDirection::Click: return "click";
    }
    return "?";
}

}  // namespace sorvi::platform

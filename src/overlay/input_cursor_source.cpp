#include "overlay/input_cursor_source.hpp"

#include <mutex>

#include "platform/input_simulation.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::overlay {

CursorReading InputCursorSource::try_read_cursor() {
    auto state = app_.try_state<platform::InputSimulationState>();
    if (!state || !state->simulation) return {};
    std::unique_lock lock(state->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return {CursorReading::Kind::Busy, {}};
    auto position = state->simulation->cursor_position();
    if (!position) return {};
    // The X pointer is read in root-window pixels, the monitors' physical unit.
    return {CursorReading::Kind::Position, {static_cast<double>(position->x), static_cast<double>(position->y)}};
}

}  // namespace sorvi::overlay

#pragma once
// The input command: sets up the one input-simulation instance the paste and the overlay use.
#include "base/result.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::commands {

// Creates the instance through the platform's backend and registers it as managed state; a
// second call only logs. Fails with "Failed to initialize input system: {}" and registers
// nothing when the display offers no synthetic input.
Result<void> initialize_input_simulation(shell::AppHandle& app);

}  // namespace sorvi::commands

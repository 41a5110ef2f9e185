/*
 * Builds the input-simulation instance on demand and parks it in the app's managed state, where
 * later calls find it. A failed attempt registers nothing, so the command can be called again, for
 * instance once a permission has been granted.
 */
#include "commands/input.hpp"

#include <memory>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/input_simulation.hpp"

namespace sorvi::commands {

namespace {
constexpr std::string_view kInputCommandsTarget = "sorvi_app_lib::commands";
}

Result<void> initialize_input_simulation(shell::AppHandle& app) {
    if (app.try_state<platform::InputSimulationState>()) {
        log::debug(kInputCommandsTarget, "Input simulation already initialized");
        return {};
    }
    // A missing backend and one whose create is empty become an error of the same type that create
    // returns, so the branch below logs and reports every failure in one way.
    auto backend = app.try_state<platform::InputSimulationBackend>();
    Result<std::unique_ptr<platform::InputSimulation>> created =
        backend && backend->create ? backend->create()
                                   : Result<std::unique_ptr<platform::InputSimulation>>(
                                         err(std::string("input simulation: no backend on this platform")));
    if (!created) {
        log::warn(kInputCommandsTarget, "Failed to initialize input simulation: {} (accessibility permissions may not be granted)",
                  created.error());
        return err(fmt::format("Failed to initialize input system: {}", created.error()));
    }
    // Another call may have registered one meanwhile: the first stays and this one is dropped.
    app.manage(std::make_shared<platform::InputSimulationState>(std::move(created.value())));
    log::info(kInputCommandsTarget, "Input simulation initialized successfully after permission grant");
    return {};
}

}  // namespace sorvi::commands

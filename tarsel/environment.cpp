#include "tarsel/environment.hpp"

#include <cstdlib>
#include <string_view>

namespace tarsel {
namespace {

// The runtime reads this variable when an environment is created; it is the only switch that
// keeps the telemetry client from starting (the environment's own switch below comes after it
// has already written its files).
constexpr const char* kTelemetrySwitch = "ORT_DISABLE_TELEMETRY";

bool telemetry_switched_off() {
    const char* value = std::getenv(kTelemetrySwitch);
    return value != nullptr && std::string_view(value) == "1";
}

void switch_off_telemetry() {
    if (!telemetry_switched_off()) ::setenv(kTelemetrySwitch, "1", 1);
}

// Set while the program starts, before main: changing the environment is not safe while other
// threads may read it, and before main there are none. A user's own value is replaced.
const bool kSwitchedOffAtStart = (switch_off_telemetry(), true);

}  // namespace

Ort::Env make_environment(const char* log_id) {
    (void)kSwitchedOffAtStart;
    // Only if something removed it since the start; then there is no earlier moment left.
    switch_off_telemetry();
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, log_id);
    env.DisableTelemetryEvents();
    return env;
}

}  // namespace tarsel

#pragma once
// Every page of the program is drawn in software (no view uses hardware acceleration), yet at
// start the toolkit and the web engine each bring up a GL driver in the program's own process
// only to probe it: the toolkit looks for GL visuals when it opens the display, and the web
// engine asks EGL which buffer transport and render node its page process should use. Without a
// GPU that is the whole software rasteriser and its compiler (about 50 MB mapped and a few
// hundred milliseconds of start) for nothing.
//
// The toolkit's probe is turned off by its variable. The web engine's probes are left to run,
// since the same start-up step also hands the desktop's settings (dark theme, fonts) to the
// pages, but EGL finds no driver in this process: the engine then picks shared memory and lets
// the page process choose its own device, as it does with acceleration off. The page process
// starts with the environment as it was and opens its own display.
//
// Programs that the user's actions start (the browser, the file manager, a paste script) get the
// environment without what was set here, so they keep the desktop's own settings.
#include <string>
#include <vector>

namespace sorvi::platform {

struct EnvironmentVariable {
    std::string name;
    std::string value;
};

// The variables the program sets for itself, and their values.
std::vector<EnvironmentVariable> software_rendering_variables();

// Sets each of those variables that the environment does not hold yet (a value the user gave
// wins) and lists the names it set in kSetForRendering; then settles this process's EGL with no
// driver. setenv is unsafe once threads run: call it first thing in the process, before anything
// has used EGL.
void use_software_rendering();

// The entries of `environment` (environ's form, "NAME=value") without the variables that
// use_software_rendering set, nor its list.
std::vector<std::string> environment_for_programs(char** environment);

inline constexpr const char* kSetForRendering = "SORVI_SET_FOR_RENDERING";

}  // namespace sorvi::platform

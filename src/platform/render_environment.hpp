#pragma once
// Every page of the program is drawn in software (no view uses hardware acceleration), yet at
// start the toolkit and the web engine each bring up a GL driver in the program's own process
// only to probe it: the toolkit looks for GL visuals when it opens the display, and the web
// engine asks EGL for the render node and for buffer sharing when it starts its page process.
// Without a GPU that is the whole software rasteriser and its compiler (about 50 MB mapped and
// a few hundred milliseconds of start) for nothing. The variables below turn both probes off;
// the page process, which inherits them, still opens its own display and draws as before.
//
// Programs that the user's actions start (the browser, the file manager, a paste script) get the
// environment without them, so they keep the desktop's own settings.
#include <filesystem>
#include <string>
#include <vector>

namespace sorvi::platform {

struct EnvironmentVariable {
    std::string name;
    std::string value;
};

// The variables and their values. The render node named to the web engine is the first of
// `dri_dir`'s render nodes, or /dev/null on a machine without one (no node, as the engine's own
// probe finds there); with buffer sharing off the page process draws into shared memory either way.
std::vector<EnvironmentVariable> software_rendering_variables(const std::filesystem::path& dri_dir = "/dev/dri");

// Sets each of those variables that the environment does not hold yet (a value the user gave
// wins) and lists the names it set in kSetForRendering. setenv is unsafe once threads run: call
// it first thing in the process.
void use_software_rendering();

// The entries of `environment` (environ's form, "NAME=value") without the variables that
// use_software_rendering set, nor its list.
std::vector<std::string> environment_for_programs(char** environment);

inline constexpr const char* kSetForRendering = "SORVI_SET_FOR_RENDERING";

}  // namespace sorvi::platform

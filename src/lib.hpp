#pragma once
#include <string>
#include <vector>

#include "cli.hpp"

namespace sorvi {

// The library's entry: a second launch hands `argv` to the running instance and ends;
// otherwise logging, plugins, managed state, the windows and the event loop. Never returns;
// the process exits with the loop's exit code.
[[noreturn]] void run(cli::CliArgs args, std::vector<std::string> argv);

}  // namespace sorvi

#pragma once
#include "cli.hpp"

namespace sorvi {

// The library's entry: logging, plugins, managed state, the windows and the event loop.
// Never returns; the process exits with the loop's exit code.
[[noreturn]] void run(cli::CliArgs args);

}  // namespace sorvi

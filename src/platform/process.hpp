#pragma once
// Starting a program directly (no shell) with an argument vector, standard input empty, both
// outputs captured, and waiting for it to end.
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvi::platform {

struct ProcessOutput {
    // The exit code, or none when a signal ended the program.
    std::optional<int> exit_code;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool success() const { return exit_code && *exit_code == 0; }
};

struct ProcessFailure {
    enum class Kind { Start, Cancelled, Wait };
    Kind kind = Kind::Start;
    std::string text;  // the system's error text ("No such file or directory (os error 2)")
};

// Runs `program` (a name without a slash is looked up in PATH) with `argv` as its whole argument
// vector (argv[0] included). Nothing but standard input (/dev/null) and the two output pipes is
// inherited. Waits with no time-out; when `cancel_fd` becomes readable the program is killed,
// reaped, and the call fails with Cancelled.
Result<ProcessOutput, ProcessFailure> run_process(const std::string& program, const std::vector<std::string>& argv,
                                                  int cancel_fd = -1);

}  // namespace sorvi::platform

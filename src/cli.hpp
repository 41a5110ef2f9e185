#pragma once
// The command line: six flags. Three shape this start; three are messages for an instance
// that is already running (a second launch forwards its whole argument list to it).
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

namespace sorvi::cli {

struct CliArgs {
    bool start_hidden = false;
    bool no_tray = false;
    bool toggle_transcription = false;
    bool toggle_post_process = false;
    bool cancel = false;
    bool debug = false;

    bool operator==(const CliArgs&) const = default;
};

// The process ends with this status before anything else happens (help or a parse error).
struct CliExit {
    int status;
};

// Parses the arguments (the first is the program path). Help goes to `out`, parse errors
// with a usage line to `err`.
std::variant<CliArgs, CliExit> parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sorvi::cli

#include "cli.hpp"

#include <algorithm>
#include <ostream>

#include <CLI/CLI.hpp>

namespace sorvi::cli {

std::variant<CliArgs, CliExit> parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CLI::App app{"Gruvo - Speech to Text", "gruvo"};
    CliArgs parsed;
    app.add_flag("--start-hidden", parsed.start_hidden, "Start with the main window hidden");
    app.add_flag("--no-tray", parsed.no_tray, "Disable the system tray icon");
    app.add_flag("--toggle-transcription", parsed.toggle_transcription,
                 "Toggle transcription on/off (sent to running instance)");
    app.add_flag("--toggle-post-process", parsed.toggle_post_process,
                 "Toggle transcription with post-processing on/off (sent to running instance)");
    app.add_flag("--cancel", parsed.cancel, "Cancel the current operation (sent to running instance)");
    app.add_flag("--debug", parsed.debug, "Enable debug mode with verbose logging");

    // No flag takes a value: "--debug=1" is an error, not a way to set it.
    for (auto* option : app.get_options()) option->disable_flag_override();

    // CLI11 wants the arguments without the program path, last first.
    std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    std::reverse(rest.begin(), rest.end());
    try {
        // CLI11 accepts "--flag=<its own default>" (so "--debug=true" would start the program);
        // any value given to an option is refused here instead, before anything else happens.
        for (const auto& arg : rest) {
            if (arg.size() > 2 && arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos)
                throw CLI::ArgumentMismatch(arg.substr(0, arg.find('=')) + ": takes no value");
        }
        app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        out.flush();
        return CliExit{0};
    } catch (const CLI::ParseError& e) {
        // CLI11's own exit codes differ per error kind; every parse error is status 2 here.
        err << "error: " << e.what() << "\n\n" << "Usage: gruvo [OPTIONS]\n\n"
            << "For more information, try '--help'.\n";
        err.flush();
        return CliExit{2};
    }
    return parsed;
}

}  // namespace sorvi::cli

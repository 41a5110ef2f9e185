#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <unistd.h>

#include "cli.hpp"
#include "lib.hpp"
#include "signal_handle/signal_thread.hpp"

extern char** environ;

namespace {

// WebKit opens its remote inspector to anyone on the machine who can reach the port these
// name; only automation runs (tests) may keep them. The process starts again without them, so
// not even its own environment block (readable in /proc) still holds them.
void drop_inspector_variables(char** argv) {
    const char* automation = std::getenv("SORVI_AUTOMATION");
    if (automation && std::strcmp(automation, "1") == 0) return;
    constexpr std::string_view kPrefix = "WEBKIT_INSPECTOR_";
    std::vector<char*> kept;
    bool found = false;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::string_view(*entry).substr(0, kPrefix.size()) == kPrefix)
            found = true;
        else
            kept.push_back(*entry);
    }
    if (!found) return;
    kept.push_back(nullptr);
    ::execve("/proc/self/exe", argv, kept.data());
    // No way to start again: at least nothing this process starts (the web processes) sees them.
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.substr(0, kPrefix.size()) == kPrefix) names.emplace_back(text.substr(0, text.find('=')));
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    drop_inspector_variables(argv);
    // Before any thread exists: a SIGUSR1/SIGUSR2 sent while the program starts waits for the
    // signal thread instead of ending the process.
    sorvi::signal_handle::hold_remote_signals();
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = sorvi::cli::parse_cli(args, std::cout, std::cerr);
    if (auto* exit = std::get_if<sorvi::cli::CliExit>(&parsed)) return exit->status;
    sorvi::run(std::get<sorvi::cli::CliArgs>(parsed), std::move(args));
}

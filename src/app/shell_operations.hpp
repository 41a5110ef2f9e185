#pragma once
// Calls the pages make of the shell itself rather than of the core: platform, operating-system
// type, locale, version, the update check and opening the newer release in the browser. They
// share the command bridge under names starting with "shell:", and only the program's own
// windows may make them.
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_shell.hpp"

namespace sorvi::app {

inline constexpr std::string_view kShellOperationPrefix = "shell:";

// A POSIX locale name as a BCP-47 tag: "de_AT.UTF-8" -> "de-AT", "sr_RS@latin" -> "sr-RS";
// nothing for an empty name and for the C/POSIX locale.
std::optional<std::string> locale_tag(std::string_view posix_locale);

// Takes every call whose name has the shell prefix (true) and replies to it; leaves the others
// to the command dispatcher (false). A window outside the configured ones is refused.
bool handle_shell_operation(shell::AppHandle& app, shell::Invoke& invoke);

}  // namespace sorvi::app

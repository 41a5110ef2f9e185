#pragma once
// Application-level commands that belong to no manager.
#include <string>

#include "base/result.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::commands {

// The application data directory as text.
Result<std::string> get_app_dir_path(shell::AppHandle& app);
// The log directory as text; nothing is created.
Result<std::string> get_log_dir_path(shell::AppHandle& app);

}  // namespace sorvi::commands

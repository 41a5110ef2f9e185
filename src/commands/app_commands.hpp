#pragma once
// Application-level commands that belong to no manager: update checks, cancelling, the settings
// and their defaults, the folders, the log level and two questions about the machine.
#include <string>

#include "base/result.hpp"
#include "commands/command.hpp"
#include "settings/types.hpp"
#include "shell/app_shell.hpp"

template <>
struct sorvi::commands::TypeName<sorvi::settings::AppSettings> {
    static std::string text() { return "AppSettings"; }
};
template <>
struct sorvi::commands::TypeName<sorvi::settings::LogLevel> {
    static std::string text() { return "LogLevel"; }
};
// Accepts a level name in any letter case or a number from 1 (trace) to 5 (error).
template <>
struct sorvi::commands::ArgReader<sorvi::settings::LogLevel> {
    static Result<sorvi::settings::LogLevel> read(const Json& value);
};
// The front-end form: the 44 fields in declaration order.
template <>
struct sorvi::commands::ReplyWriter<sorvi::settings::AppSettings> {
    static Json write(const sorvi::settings::AppSettings& settings);
};

namespace sorvi::commands {

// Sends "check-for-updates" when update checks are enabled.
Result<void> trigger_update_check(shell::AppHandle& app);
void cancel_operation(shell::AppHandle& app);
// The application data directory as text.
Result<std::string> get_app_dir_path(shell::AppHandle& app);
Result<settings::AppSettings> get_app_settings(shell::AppHandle& app);
Result<settings::AppSettings> get_default_settings();
// The log directory as text; nothing is created.
Result<std::string> get_log_dir_path(shell::AppHandle& app);
// The file log's filter first, then the saved `log_level`.
Result<void> set_log_level(shell::AppHandle& app, settings::LogLevel level);
Result<void> open_recordings_folder(shell::AppHandle& app);
Result<void> open_log_dir(shell::AppHandle& app);
Result<void> open_app_data_dir(shell::AppHandle& app);
bool check_apple_intelligence_available(shell::AppHandle& app);
// Whether the machine has a battery of its own; the system's error text when that cannot be read.
Result<bool> is_laptop(shell::AppHandle& app);

}  // namespace sorvi::commands

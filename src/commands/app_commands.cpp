#include "commands/app_commands.hpp"

#include <fmt/format.h>

#include "commands/text.hpp"
#include "utils/portable.hpp"

namespace sorvi::commands {

Result<std::string> get_app_dir_path(shell::AppHandle& app) {
    auto dir = utils::resolve_app_data_dir(app);
    if (!dir) return err(fmt::format("Failed to get app data directory: {}", dir.error()));
    return path_to_text(*dir);
}

Result<std::string> get_log_dir_path(shell::AppHandle& app) {
    auto dir = utils::resolve_log_dir(app);
    if (!dir) return err(fmt::format("Failed to get log directory: {}", dir.error()));
    return path_to_text(*dir);
}

}  // namespace sorvi::commands

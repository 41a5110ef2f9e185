#pragma once
// Where the shell keeps the application's files outside portable mode.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace sorvi::shell {

// $XDG_DATA_HOME/<identifier>, falling back to ~/.local/share/<identifier>; an error when
// neither XDG_DATA_HOME nor HOME tells where the home directory is.
Result<std::filesystem::path> default_app_data_dir(const std::string& identifier);
// "logs" inside the application data directory.
Result<std::filesystem::path> default_app_log_dir(const std::string& identifier);
// <exe dir>/resources when it exists, else <exe dir>/../share/sorvi/resources.
std::filesystem::path default_resource_dir();

}  // namespace sorvi::shell

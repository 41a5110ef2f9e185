#pragma once
// Portable mode: an entry named "portable" beside the executable moves every stored file
// into "Data" beside it. Decided once per process, before any path is resolved.
#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::utils {

// Decides portable mode for this process; later calls do nothing.
void init_portable_data_dir();
// The portable data directory, deciding first when that has not happened yet.
const std::optional<std::filesystem::path>& portable_data_dir();
// The decision itself, for a given executable path (no process-wide state).
std::optional<std::filesystem::path> compute_portable_data_dir(const std::filesystem::path& exe_path, bool announce);

// The application data directory: the portable one when set, else the shell's.
Result<std::filesystem::path> resolve_app_data_dir(const shell::AppHandle& app);
// The log directory: "logs" inside the portable data directory when set, else the shell's.
Result<std::filesystem::path> resolve_log_dir(const shell::AppHandle& app);

}  // namespace sorvi::utils

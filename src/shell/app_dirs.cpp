/*
 * Computes the per-user data and log paths from environment variables, and finds the resources
 * relative to the running executable. No directory is created here.
 */
#include "shell/app_dirs.hpp"

#include <cstdlib>
#include <system_error>

namespace sorvi::shell {

namespace fs = std::filesystem;

Result<fs::path> default_app_data_dir(const std::string& identifier) {
    // XDG wants relative values ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / identifier;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return err("Could not determine the home directory");
    return fs::path(home) / ".local" / "share" / identifier;
}

Result<fs::path> default_app_log_dir(const std::string& identifier) {
    auto data = default_app_data_dir(identifier);
    if (!data) return data;
    return *data / "logs";
}

fs::path default_resource_dir() {
    std::error_code ec;
    // The link names the running binary, so the working directory does not matter. If it cannot be
    // read, exe_dir is empty and both candidates below become relative paths.
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (fs::is_directory(exe_dir / "resources", ec)) return exe_dir / "resources";
    return exe_dir / ".." / "share" / "sorvi" / "resources";
}

}  // namespace sorvi::shell

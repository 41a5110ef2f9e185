/*
 * Chooses where the program keeps its data and logs: a Data folder beside the executable when a
 * marker entry is there, else the shell's own directories. The choice is made from the running
 * executable's path and cached in a function-local static that both resolvers read. A failure on
 * the way counts as no portable directory, so the resolvers fall back to the shell.
 */
#include "utils/portable.hpp"

#include <cstdio>
#include <mutex>
#include <system_error>

#include "shell/app_shell.hpp"
#include "utils/private_dirs.hpp"

namespace sorvi::utils {

namespace fs = std::filesystem;

std::optional<fs::path> compute_portable_data_dir(const fs::path& exe_path, bool announce) {
    if (exe_path.empty() || !exe_path.has_parent_path()) return std::nullopt;
    const fs::path dir = exe_path.parent_path();
    std::error_code ec;
    // Any kind of entry counts as the marker, even a dangling link.
    if (!fs::exists(fs::symlink_status(dir / "portable", ec))) return std::nullopt;
    const fs::path data = dir / "Data";
    // A link to a folder passes too, since this check follows links. Without a usable folder the
    // marker alone does not enable portable mode.
    if (!fs::is_directory(data, ec)) {
        if (create_private_dirs(data) || !fs::is_directory(data, ec)) return std::nullopt;
    }
    if (announce) std::fprintf(stderr, "[portable] data dir: %s\n", data.c_str());
    return data;
}

namespace {
std::optional<fs::path> decide() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return compute_portable_data_dir(exe, true);
}
}  // namespace

const std::optional<fs::path>& portable_data_dir() {
    // Initialisation of a local static runs once even when several threads arrive together; the
    // others wait for it.
    static const std::optional<fs::path> value = decide();
    return value;
}

void init_portable_data_dir() { (void)portable_data_dir(); }

Result<fs::path> resolve_app_data_dir(const shell::AppHandle& app) {
    if (const auto& portable = portable_data_dir()) return *portable;
    return app.app_data_dir();
}

Result<fs::path> resolve_log_dir(const shell::AppHandle& app) {
    if (const auto& portable = portable_data_dir()) return *portable / "logs";
    return app.app_log_dir();
}

}  // namespace sorvi::utils

/*
 * Builds a directory chain one mkdir at a time so that each new level, not just the last, gets
 * mode 0700 from the moment it exists.
 */
#include "utils/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace sorvi::utils {

namespace fs = std::filesystem;

std::error_code create_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return {};
    fs::path partial;
    for (const auto& part : dir.lexically_normal()) {
        partial /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        // EEXIST is accepted because another process may have made the folder meanwhile; a plain
        // file passes here too and is caught by the next mkdir or the final check.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    }
    if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

}  // namespace sorvi::utils

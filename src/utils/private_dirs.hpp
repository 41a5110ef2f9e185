#pragma once
// Folders of the user's own data (transcripts, recordings, logs, models) are readable by their
// owner only: a recording's name alone tells when each dictation happened.
#include <filesystem>
#include <system_error>

namespace sorvi::utils {

// Creates `dir` and every missing folder above it with mode 0700. Folders that already exist
// keep their mode. Succeeds when `dir` exists as a folder afterwards.
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace sorvi::utils

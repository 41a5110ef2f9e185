#pragma once
// Whole-file reads with the operating system's error text, for the engines' small text files.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tarsel {

// The file's bytes, or the failure as "No such file or directory (os error 2)".
sorvi::Result<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace tarsel

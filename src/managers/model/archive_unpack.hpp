#pragma once
// Unpacks a downloaded model archive (gzip-compressed tar) into a folder, refusing anything that
// could reach outside it or is not plain model data.
#include <cstdint>
#include <filesystem>

#include "base/result.hpp"

namespace sorvi::managers {

// Unpacks `archive` into the existing folder `target`. Only regular files and directories are
// created; owners, set-id bits and ACLs are not restored. The whole unpacking fails, with a
// reason naming the entry, on an absolute path, a ".." component, a symbolic or hard link, a
// device, FIFO or socket, and when more than `max_unpacked_bytes` of file data come out. What
// was unpacked before a failure stays in `target` for the caller to remove.
Status unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& target,
                     std::uint64_t max_unpacked_bytes);

// The limit the model manager applies: 16 times the archive's length.
inline constexpr std::uint64_t kMaxUnpackRatio = 16;

}  // namespace sorvi::managers

#pragma once
// Unpacks a downloaded model archive (gzip-compressed tar) into a folder, refusing anything that
// could reach outside it or is not plain model data.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/result.hpp"

namespace sorvi::managers {

// Unpacks `archive` into the existing folder `target`. Only regular files and directories are
// created; owners, set-id bits and ACLs are not restored. The whole unpacking fails, with a
// reason naming the entry, on an absolute path, a ".." component, a symbolic or hard link, a
// device, FIFO or socket, when more than `max_unpacked_bytes` of file data come out, and at the
// entry after kMaxArchiveEntries (empty files and folders cost no bytes, only inodes). What
// was unpacked before a failure stays in `target` for the caller to remove.
Status unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& target,
                     std::uint64_t max_unpacked_bytes);

// A model is a handful of files; a few thousand leave room for any layout.
inline constexpr std::size_t kMaxArchiveEntries = 10000;

// The limit the model manager applies: 16 times the archive's length.
inline constexpr std::uint64_t kMaxUnpackRatio = 16;

}  // namespace sorvi::managers

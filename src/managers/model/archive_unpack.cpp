/*
 * Reads a gzip-compressed tar in one pass and hands each entry from a libarchive read handle to a
 * disk-writing handle. Every header is checked and rewritten before the writer sees it; file data
 * then follows block by block against a running byte total. A failure returns at once with its
 * reason, and the unique_ptr deleters release both handles. Success is reported only after the
 * writer has been closed without complaint.
 */
#include "managers/model/archive_unpack.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "format/debug_format.hpp"

namespace sorvi::managers {

namespace fs = std::filesystem;

namespace {

// Passed to libarchive as the block size for reading the compressed file; it has no part in the
// limits on unpacked data.
constexpr std::size_t kReadBlock = 256 * 1024;

// archive_read_free also closes the archive, so an early return needs no cleanup of its own.
struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing closes the writer too, but the result is dropped here; unpack_tar_gz therefore closes it
// explicitly on the success path.
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive returns null when it has recorded no message, and a std::string must not be built
// from null; the fallback covers that case.
std::string archive_error(archive* a, std::string_view fallback) {
    const char* text = archive_error_string(a);
    return text ? std::string(text) : std::string(fallback);
}

std::string entry_error(std::string_view name, std::string_view reason) {
    return fmt::format("entry {}: {}", format::quoted(name), reason);
}

// The entry's path relative to the target, or the reason it is refused. "./" components are
// dropped; an empty remainder is the archive's own top folder.
Result<std::string> checked_relative_path(std::string_view name) {
    if (name.empty()) return err(entry_error(name, "empty path"));
    if (name.front() == '/') return err(entry_error(name, "absolute path"));
    std::string out;
    std::size_t start = 0;
    // The "<=" allows one more round at the very end, where the part is empty and adds nothing.
    // "./a//b/" gives "a/b": the ".", the doubled slash and the trailing slash all drop out.
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const auto part = name.substr(start, end - start);
        // Only a whole component counts, so a name such as "a..b" passes.
        if (part == "..") return err(entry_error(name, "path climbs out of the folder with \"..\""));
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

Status unpack_tar_gz(const fs::path& archive_path, const fs::path& target, std::uint64_t max_unpacked_bytes) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out) return err("out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // A second guard behind the checks below; no owner, permission-bit, ACL or attribute flags.
    // Entries are written to absolute destinations inside `target` (the working directory is
    // the whole process's), so the writer's own refusal of absolute paths cannot be used; the
    // checks below refuse them in the archive itself.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);

    if (archive_read_open_filename(in.get(), archive_path.c_str(), kReadBlock) != ARCHIVE_OK)
        return err(archive_error(in.get(), "cannot open the archive"));

    // Symbolic links in the folder's own path (a linked home, say) would trip the writer's guard.
    std::error_code canonical_ec;
    // canonical needs an existing path, so a missing target folder ends the call here.
    const fs::path root = fs::canonical(target, canonical_ec);
    if (canonical_ec) return err(canonical_ec.message());

    std::uint64_t unpacked = 0;
    std::size_t entries = 0;
    bool checked_filter = false;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes fall with severity (OK 0, WARN -20, FAILED -25, FATAL -30), so this
        // comparison lets warnings through and stops on the last two.
        if (r < ARCHIVE_WARN) return err(archive_error(in.get(), "cannot read the archive"));
        if (!checked_filter) {
            // Plain tar would be read as well; the models come gzip-compressed only.
            if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP) return err("not a gzip-compressed archive");
            checked_filter = true;
        }

        const char* raw_name = archive_entry_pathname(entry);
        // A name libarchive cannot supply becomes empty, and checked_relative_path refuses it.
        const std::string name = raw_name ? raw_name : "";
        // Counted before the other checks, so folders, empty files and "./" entries use up the
        // allowance as well.
        if (++entries > kMaxArchiveEntries)
            return err(entry_error(name, fmt::format("the archive holds more than {} entries", kMaxArchiveEntries)));
        auto relative = checked_relative_path(name);
        if (!relative) return err(relative.error());
        // libarchive has no file type for hard links; only the link target reveals one, so the
        // type checks below would miss it.
        if (archive_entry_hardlink(entry) != nullptr) return err(entry_error(name, "hard link"));
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) return err(entry_error(name, "symbolic link"));
        if (type != AE_IFREG && type != AE_IFDIR) return err(entry_error(name, "device, FIFO or socket"));
        // The target folder stands for the archive's top folder and exists already. A regular file
        // here has no name to be written under.
        if (relative->empty()) {
            if (type == AE_IFDIR) continue;
            return err(entry_error(name, "empty path"));
        }
        // Refuses an entry by its declared size before anything is created: with 900 bytes out, a
        // limit of 1000 and a declared 200, 1100 is too much. A negative size counts as 0, since
        // the cast would make it huge. The data loop still counts the real bytes.
        if (type == AE_IFREG && archive_entry_size_is_set(entry) &&
            unpacked + static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry))) >
                max_unpacked_bytes)
            return err(entry_error(name, fmt::format("the archive unpacks to more than {} bytes", max_unpacked_bytes)));

        const std::string destination = (root / *relative).string();
        archive_entry_set_pathname(entry, destination.c_str());
        // The mask drops set-id and sticky bits, and the owner keeps access whatever the archive
        // says: a folder of mode 0555 becomes 0755, a file of 0444 becomes 0644.
        archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0777) | (type == AE_IFDIR ? 0700 : 0600));
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        archive_entry_set_uname(entry, nullptr);
        archive_entry_set_gname(entry, nullptr);
        archive_entry_acl_clear(entry);
        archive_entry_xattr_clear(entry);
        archive_entry_set_fflags(entry, 0, 0);

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return err(entry_error(name, archive_error(out.get(), "cannot create it")));
        if (type == AE_IFREG) {
            for (;;) {
                const void* block = nullptr;
                size_t size = 0;
                la_int64_t offset = 0;
                const int d = archive_read_data_block(in.get(), &block, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d < ARCHIVE_WARN) return err(archive_error(in.get(), "cannot read the archive"));
                // Added before the write, so the block that crosses the limit never reaches the
                // disk.
                unpacked += size;
                if (unpacked > max_unpacked_bytes)
                    return err(
                        entry_error(name, fmt::format("the archive unpacks to more than {} bytes", max_unpacked_bytes)));
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                    return err(entry_error(name, archive_error(out.get(), "cannot write it")));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return err(entry_error(name, archive_error(out.get(), "cannot finish it")));
    }
    // An archive without entries never reaches the check inside the loop.
    if (!checked_filter && archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
        return err("not a gzip-compressed archive");
    // The writer leaves some work, such as folder times, until it is closed. Unlike in the loop, a
    // warning counts as a failure here.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return err(archive_error(out.get(), "cannot finish unpacking"));
    return {};
}

}  // namespace sorvi::managers

// A downloaded model archive unpacked as the model manager does it, inside a private folder.
// Inputs that start with the gzip magic are taken as they are; anything else is taken as the
// tar stream and compressed first, so mutations reach the tar headers rather than break the
// compression. Anything written outside the target folder, and anything in it that is not a
// plain file or folder, is a finding.
#include <sys/stat.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "managers/model/archive_unpack.hpp"

namespace fs = std::filesystem;
using sorvi::fuzz::fail;

namespace {

void write_gzip(const fs::path& file, std::string_view bytes) {
    gzFile out = gzopen(file.c_str(), "wb1");
    if (!out) fail("gzopen failed");
    if (!bytes.empty() && gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size())) == 0) fail("gzwrite failed");
    gzclose(out);
}

// The folders around the target hold exactly what the target set them up with; the target holds
// only regular files with one link and real folders, and no more data than the limit.
void check_layout(const fs::path& root, const fs::path& sandbox, const fs::path& target, std::uint64_t limit) {
    for (const auto& [folder, only] : {std::pair{root, sandbox}, std::pair{sandbox, fs::path()}}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            const auto& p = entry.path();
            if (!only.empty() ? p != only : (p.filename() != "archive.tar.gz" && p != target))
                fail("the unpacking wrote outside its folder: " + p.string());
        }
    }
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) fail("cannot stat " + entry.path().string());
        if (S_ISDIR(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode)) fail("the unpacking made something that is no file or folder: " + entry.path().string());
        if (st.st_nlink != 1) fail("the unpacking made a hard link: " + entry.path().string());
        if (st.st_mode & (S_ISUID | S_ISGID)) fail("the unpacking kept a set-id bit: " + entry.path().string());
        bytes += static_cast<std::uint64_t>(st.st_size);
    }
    if (bytes > limit) fail("the unpacking wrote more than its limit");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvi::fuzz::install_discarding_log_sink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static sorvi::fuzz::ScratchDir root;
    root.clear();
    const fs::path sandbox = root / "sandbox";
    const fs::path target = sandbox / "target";
    fs::create_directories(target);
    const fs::path archive = sandbox / "archive.tar.gz";
    const std::string_view bytes = sorvi::fuzz::as_text(data, size);
    if (bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b')
        sorvi::fuzz::write_bytes(archive, bytes);
    else
        write_gzip(archive, bytes);

    const std::uint64_t limit = std::max<std::uint64_t>(fs::file_size(archive), 1024) * sorvi::managers::kMaxUnpackRatio;
    (void)sorvi::managers::unpack_tar_gz(archive, target, limit);
    // A failure leaves what was unpacked for the caller to remove; it must still be inside.
    check_layout(root.path(), sandbox, target, limit);
    return 0;
}

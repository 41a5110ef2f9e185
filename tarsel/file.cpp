/*
 * Reads a whole file into a string in 64 KiB blocks, turning a failed open or read into text that
 * carries the errno value.
 */
#include "tarsel/file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace tarsel {
namespace {
std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

sorvi::Result<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return sorvi::err(os_error(errno));
    std::string content;
    char buffer[65536];
    while (true) {
        std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        content.append(buffer, n);
        // A short read means end of file or an error, and ferror tells them apart. A file of
        // exactly 65536 bytes needs a second, empty read to end.
        if (n < sizeof buffer) {
            if (std::ferror(file.get())) return sorvi::err(os_error(errno ? errno : EIO));
            break;
        }
    }
    return content;
}

}  // namespace tarsel

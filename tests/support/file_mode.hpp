#pragma once
// Permission bits of files the program creates, checked under a umask the test sets.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace sorvi::testing {

// Sets the process's umask for the scope (the umask is process-wide: tests that create files
// while it is set run in their own process under ctest).
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// The permission bits of `path` (07777), or -1 when it cannot be read.
inline int permission_bits(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace sorvi::testing

#pragma once
// What every fuzz target shares: a private scratch folder, file helpers and a log sink that
// formats every record (so formatting faults show) and keeps none of them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sorvi::fuzz {

// A folder of its own, removed with its contents at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Removes everything inside, keeping the folder.
    void clear() const;

private:
    std::filesystem::path path_;
};

void write_bytes(const std::filesystem::path& file, std::string_view bytes);
std::string_view as_text(const std::uint8_t* data, std::size_t size);

// Sends every log record of the program through formatting and drops it. Call once per process.
void install_discarding_log_sink();

// Ends the process with a message libFuzzer reports as a crash: a broken invariant of the
// code under test, found by a target rather than a sanitizer.
[[noreturn]] void fail(std::string_view what);

}  // namespace sorvi::fuzz

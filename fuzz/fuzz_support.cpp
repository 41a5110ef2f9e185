/*
 * Carries a fuzz input to the code under test, as a text view over its bytes or as a file on disk.
 * A ScratchDir owns one unique folder from construction to destruction, and clear empties it in
 * between. A file that cannot be opened ends in fail, which aborts the process.
 */
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "log/log.hpp"

namespace sorvi::fuzz {

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvi-fuzz-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the buffer itself, so pattern holds the real folder name
    // only after this call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // Kept on request, to look at what a target wrote (seed files, a finding's leftovers).
    if (std::getenv("SORVI_FUZZ_KEEP_SCRATCH")) {
        std::fprintf(stderr, "kept %s\n", path_.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void ScratchDir::clear() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove_all(entry.path(), ec);
}

void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write the fuzz input to " + file.string());
}

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

namespace {
class DiscardingSink final : public log::Sink {
public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(log::Level, std::string_view, std::string_view) override {}
};
}  // namespace

void install_discarding_log_sink() { log::set_sink(std::make_shared<DiscardingSink>()); }

void fail(std::string_view what) {
    // The precision bounds the print, because a string_view need not end in a null byte. abort
    // skips destructors, so a live ScratchDir stays on disk.
    std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace sorvi::fuzz

#include "managers/transcription/kestrowave_transcription.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "managers/history/wav_file.hpp"
#include "tarsel/text.hpp"

namespace sorvi::managers {

namespace {

constexpr std::size_t kChunk = 4096;

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

struct SndfileClose {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

// Closes a descriptor once.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { ::close(fd_); }

private:
    int fd_;
};

// Removes the file when the transcription is over, whatever the outcome.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::filesystem::path file) : path(std::move(file)) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }

private:
    std::filesystem::path path;
};

// Writes the samples as a WAV file at `path`, which must not exist yet. Each of the three phases
// has its own error text.
Status write_temp_wav(const std::filesystem::path& path, std::span<const float> samples,
                      std::optional<RemoveOnExit>& created) {
    // The name is predictable and the folder shared, so the file is created afresh (never
    // through a planted link) and readable by this user only: it holds the user's voice.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err(fmt::format("Failed to create temp WAV: {}", os_error_text(errno)));
    created.emplace(path);

    // Ours, closed once here. libsndfile closes the descriptor it is given when its open fails
    // (whatever it was asked to do with it) and when the file closes, so it gets a duplicate of
    // its own: closing ours after it had been closed could close a file another thread has just
    // opened under the same number.
    const Descriptor descriptor(fd);
    const int lent = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lent < 0) return err(fmt::format("Failed to create temp WAV: {}", os_error_text(errno)));

    SF_INFO info{};
    info.samplerate = kRecordingSampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::unique_ptr<SNDFILE, SndfileClose> file(sf_open_fd(lent, SFM_WRITE, &info, SF_TRUE));
    if (!file) return err(fmt::format("Failed to create temp WAV: {}", sf_strerror(nullptr)));

    std::array<std::int16_t, kChunk> buffer{};
    for (std::size_t offset = 0; offset < samples.size(); offset += kChunk) {
        const std::size_t count = std::min(kChunk, samples.size() - offset);
        std::transform(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                       samples.begin() + static_cast<std::ptrdiff_t>(offset + count), buffer.begin(), to_pcm16);
        if (sf_write_short(file.get(), buffer.data(), static_cast<sf_count_t>(count)) !=
            static_cast<sf_count_t>(count))
            return err(fmt::format("WAV write error: {}", sf_strerror(file.get())));
    }
    // Closing writes the size fields of the header and flushes the data.
    if (const int rc = sf_close(file.release()); rc != 0)
        return err(fmt::format("WAV finalize error: {}", sf_error_number(rc)));
    return {};
}

std::string lossy(const char* text) { return text == nullptr ? std::string() : tarsel::utf8_lossy(text); }

}  // namespace

std::filesystem::path kestrowave_temp_wav_path() {
    std::filesystem::path dir = "/tmp";
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') dir = tmpdir;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return dir / fmt::format("sorvi_{}.wav", ms);
}

Result<std::string> transcribe_with_kestrowave(const kestrowave::KestrowaveApi& api, std::span<const float> samples) {
    const std::filesystem::path path = kestrowave_temp_wav_path();
    std::optional<RemoveOnExit> created;
    if (auto written = write_temp_wav(path, samples, created); !written) return err(std::move(written.error()));

    std::string failure;
    {
        kestrowave::ResultHandle result = kestrowave::transcribe_file(api, path.c_str());
        if (!result) {
            failure = "Null response from Kestrowave";
        } else if (result->success == 1) {
            return lossy(result->text);
        } else {
            failure = result->error != nullptr ? lossy(result->error) : std::string("Unknown Kestrowave error");
        }
    }
    return err(fmt::format("Kestrowave transcription failed: {}", failure));
}

}  // namespace sorvi::managers

/*
 * Turns float samples into a mono 16-bit WAV file through libsndfile, on a descriptor opened here
 * so that this code sets the file mode and can sync. Samples are converted and written in chunks;
 * then the library handle is closed, the file synced if asked, and the descriptor closed, in that
 * order. Writing logs nothing on its own; the saving variant adds the log line and skips the sync.
 */
#include "managers/history/wav_file.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "format/debug_format.hpp"
#include "log/log.hpp"

namespace sorvi::managers {

namespace {

constexpr std::string_view kWavFileTarget = "sorvi_app_lib::audio_toolkit::audio::utils";
// Samples per write: an 8 KiB buffer of 16-bit values.
constexpr std::size_t kChunk = 8192 / sizeof(std::int16_t);

// Closes the descriptor on early returns; -1 means there is nothing to close.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

struct SndfileClose {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

std::string errno_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace

// 0.5 scales to 16383.5 and becomes 16383; -1.0 becomes -32767. The limits are tested before the
// cast because converting an out-of-range float is undefined.
std::int16_t to_pcm16(float sample) {
    if (std::isnan(sample)) return 0;
    const float scaled = sample * 32767.0f;
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(scaled);  // truncation toward zero
}

Status write_wav_file(const std::filesystem::path& path, std::span<const float> samples, bool sync) {
    // A recording is the user's voice: readable by its owner only, whatever the umask.
    FdCloser fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (fd.fd < 0) return err(errno_text(errno));

    SF_INFO info{};
    info.samplerate = kRecordingSampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // SF_FALSE keeps sf_close from closing the descriptor, which the sync still needs.
    std::unique_ptr<SNDFILE, SndfileClose> file(sf_open_fd(fd.fd, SFM_WRITE, &info, SF_FALSE));
    if (!file) return err(std::string(sf_strerror(nullptr)));

    std::array<std::int16_t, kChunk> buffer{};
    // 10000 samples go out as 4096, 4096 and 1808; an empty span skips the loop.
    for (std::size_t offset = 0; offset < samples.size(); offset += kChunk) {
        const std::size_t count = std::min(kChunk, samples.size() - offset);
        std::transform(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                       samples.begin() + static_cast<std::ptrdiff_t>(offset + count), buffer.begin(), to_pcm16);
        const sf_count_t written = sf_write_short(file.get(), buffer.data(), static_cast<sf_count_t>(count));
        if (written != static_cast<sf_count_t>(count)) return err(std::string(sf_strerror(file.get())));
    }
    // Closing patches the RIFF and data sizes into the header.
    if (const int rc = sf_close(file.release()); rc != 0) return err(std::string(sf_error_number(rc)));
    if (sync && ::fsync(fd.fd) != 0) return err(errno_text(errno));
    const int fd_value = fd.fd;
    // Cleared before the explicit close, whose error can be reported, so the destructor does not
    // close the same number again.
    fd.fd = -1;
    if (::close(fd_value) != 0) return err(errno_text(errno));
    return {};
}

void log_saved_wav_file(const std::filesystem::path& path) {
    log::debug(kWavFileTarget, "Saved WAV file: {}", format::path(path));
}

Status save_wav_file(const std::filesystem::path& path, std::span<const float> samples) {
    if (auto written = write_wav_file(path, samples, /*sync=*/false); !written) return written;
    log_saved_wav_file(path);
    return {};
}

}  // namespace sorvi::managers

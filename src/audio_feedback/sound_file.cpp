#include "audio_feedback/sound_file.hpp"

#include <sndfile.h>

#include <limits>
#include <memory>

#include <fmt/format.h>

namespace sorvi::audio_feedback {

namespace {
struct CloseSndfile {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
}  // namespace

Result<platform::PcmBuffer> decode_sound_file(const std::filesystem::path& path) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, CloseSndfile> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) return err(fmt::format("Cannot open the sound file: {}", sf_strerror(nullptr)));
    if (info.channels <= 0 || info.channels > std::numeric_limits<std::uint16_t>::max() || info.samplerate <= 0)
        return err(fmt::format("Cannot decode the sound file: {} channels at {} Hz", info.channels, info.samplerate));
    if (info.frames < 0 || info.frames > std::numeric_limits<sf_count_t>::max() / info.channels)
        return err("Cannot decode the sound file: its length is not readable");

    platform::PcmBuffer buffer;
    buffer.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    buffer.channels = static_cast<std::uint16_t>(info.channels);
    buffer.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t read = sf_readf_float(file.get(), buffer.samples.data(), info.frames);
    if (read < info.frames) {
        // A truncated file: play what could be read, unless nothing could.
        if (read <= 0 && info.frames > 0)
            return err(fmt::format("Cannot decode the sound file: {}", sf_strerror(file.get())));
        buffer.samples.resize(static_cast<std::size_t>(read) * static_cast<std::size_t>(info.channels));
    }
    return buffer;
}

}  // namespace sorvi::audio_feedback

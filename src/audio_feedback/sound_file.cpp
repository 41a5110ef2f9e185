#include "audio_feedback/sound_file.hpp"

#include <sndfile.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace sorvi::audio_feedback {

namespace {
struct CloseSndfile {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

// A feedback sound is a short cue. The frame count in a file's header is only a claim (a few
// hundred bytes of FLAC can announce billions of frames), so nothing is sized from it: the
// samples are read in blocks, and a sound that runs past this length is refused.
constexpr int kMaxSeconds = 10;
// Bounds the buffer whatever rate and channel count the header names.
constexpr std::size_t kMaxSamples = std::size_t{10} * 192000 * 2;
constexpr sf_count_t kBlockFrames = 4096;
}  // namespace

Result<platform::PcmBuffer> decode_sound_file(const std::filesystem::path& path) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, CloseSndfile> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) return err(fmt::format("Cannot open the sound file: {}", sf_strerror(nullptr)));
    if (info.channels <= 0 || info.channels > std::numeric_limits<std::uint16_t>::max() || info.samplerate <= 0)
        return err(fmt::format("Cannot decode the sound file: {} channels at {} Hz", info.channels, info.samplerate));
    if (info.frames < 0) return err("Cannot decode the sound file: its length is not readable");

    const auto channels = static_cast<std::size_t>(info.channels);
    const std::size_t max_frames =
        std::min(static_cast<std::size_t>(info.samplerate) * kMaxSeconds, kMaxSamples / channels);
    const auto too_long = [] {
        return err(fmt::format("Cannot decode the sound file: it is longer than {} seconds", kMaxSeconds));
    };
    // SF_COUNT_MAX stands for a length the format does not state; the read finds it.
    if (info.frames != SF_COUNT_MAX && static_cast<std::uint64_t>(info.frames) > max_frames) return too_long();

    platform::PcmBuffer buffer;
    buffer.sample_rate = static_cast<std::uint32_t>(info.samplerate);
    buffer.channels = static_cast<std::uint16_t>(info.channels);
    std::size_t frames = 0;
    for (;;) {
        buffer.samples.resize((frames + kBlockFrames) * channels);
        const sf_count_t read = sf_readf_float(file.get(), buffer.samples.data() + frames * channels, kBlockFrames);
        if (read <= 0) break;
        frames += static_cast<std::size_t>(read);
        if (frames > max_frames) return too_long();
        if (read < kBlockFrames) break;
    }
    buffer.samples.resize(frames * channels);
    buffer.samples.shrink_to_fit();
    // A truncated file plays what could be read, unless nothing could.
    if (frames == 0 && info.frames > 0)
        return err(fmt::format("Cannot decode the sound file: {}", sf_strerror(file.get())));
    return buffer;
}

}  // namespace sorvi::audio_feedback

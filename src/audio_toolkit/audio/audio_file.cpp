#include "audio_toolkit/audio/audio_file.hpp"

#include <algorithm>

#include "audio_toolkit/audio/devices.hpp"
#include "audio_toolkit/audio/resampler.hpp"
#include "format/utf8.hpp"
#include "log/log.hpp"
#include "media/audio_reader.hpp"

namespace sorvi::audio_toolkit {
namespace {

constexpr std::string_view kTarget = "sorvi_app_lib::audio_toolkit::audio::utils";
// A container's stated length is only a claim (a few bytes can announce years of audio), so the
// buffer is sized from it up to this many frames; longer audio grows it as it is decoded.
constexpr std::uint64_t kMaxReservedFrames = std::uint64_t{1} << 26;

std::string error_text(const media::MediaError& error, const std::filesystem::path& path) {
    switch (error.kind) {
        case media::ErrorKind::Open: return "Failed to open audio file: " + format::utf8_lossy(path.string());
        case media::ErrorKind::Probe: return "Failed to probe audio format";
        case media::ErrorKind::NoTrack: return "No default audio track found";
        case media::ErrorKind::NoSampleRate: return "No sample rate found";
        case media::ErrorKind::NoDecoder: return "Failed to create audio decoder";
        case media::ErrorKind::Read:
        case media::ErrorKind::Decode: return error.message;
    }
    return error.message;
}

// Appends the block mixed down to one channel: each run of `channels` samples becomes its mean
// (a shorter run at the end is summed and divided by the full count too).
void append_mono(const media::AudioBlock& block, std::vector<float>& out) {
    const std::size_t channels = block.channels;
    if (channels < 2) {
        out.insert(out.end(), block.samples.begin(), block.samples.end());
        return;
    }
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t i = 0; i < block.samples.size(); i += channels) {
        const std::size_t end = std::min(i + channels, block.samples.size());
        float sum = 0.0f;
        for (std::size_t j = i; j < end; ++j) sum += block.samples[j];
        out.push_back(sum * scale);
    }
}

}  // namespace

Result<std::vector<float>> load_audio_file(const std::filesystem::path& path) {
    const std::string shown = format::utf8_lossy(path.string());
    log::info(kTarget, "Loading audio file: {}", shown);
    auto reader = media::AudioFileReader::open(path);
    if (!reader) {
        if (reader.error().kind != media::ErrorKind::Open)
            log::debug(kTarget, "Decoder refused {}: {}", shown, reader.error().message);
        return err(error_text(reader.error(), path));
    }
    const std::uint32_t rate = reader->sample_rate();
    const std::uint32_t channels = reader->channels();

    std::vector<float> samples;
    if (const auto length = reader->length_frames())
        samples.reserve(static_cast<std::size_t>(std::min(*length, kMaxReservedFrames)) + 4096);
    for (;;) {
        auto block = reader->read_block();
        if (!block) return err(error_text(block.error(), path));
        if (!block->has_value()) break;
        append_mono(**block, samples);
    }
    log::info(kTarget, "Decoded {} samples at {} Hz ({} channels)", samples.size(), rate, channels);

    if (rate != kTargetSampleRate) {
        log::info(kTarget, "Resampling from {} Hz to {} Hz", rate, kTargetSampleRate);
        auto resampled = resample_audio(samples, rate);
        if (!resampled) return err(std::move(resampled.error()));
        samples = std::move(resampled.value());
    }
    log::info(kTarget, "Audio file loaded: {} samples at 16kHz", samples.size());
    return samples;
}

Result<std::vector<float>> resample_audio(std::span<const float> samples, std::uint32_t input_rate) {
    auto created = FftFixedInResampler::create(input_rate, kTargetSampleRate, kResamplerBlock);
    if (!created) return err(resampler_creation_error(created.error()).message);
    FftFixedInResampler& resampler = created.value();

    std::vector<float> out;
    out.reserve(samples.size() * kTargetSampleRate / input_rate + kResamplerBlock);
    const std::size_t complete = samples.size() / kResamplerBlock * kResamplerBlock;
    for (std::size_t i = 0; i < complete; i += kResamplerBlock)
        (void)resampler.process(samples.subspan(i, kResamplerBlock), out);  // a refused chunk adds nothing

    const std::size_t left = samples.size() - complete;
    if (left > 0) {
        std::vector<float> chunk(kResamplerBlock, 0.0f);
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(complete), samples.end(), chunk.begin());
        std::vector<float> tail;
        (void)resampler.process(chunk, tail);
        const std::size_t keep = std::min<std::size_t>(tail.size(), left * kTargetSampleRate / input_rate);
        out.insert(out.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    return out;
}

}  // namespace sorvi::audio_toolkit

/*
 * Turns audio into mono float samples at 16 kHz. load_audio_file reads a file block by block,
 * mixes each block to mono and pushes it into To16k, which appends to a single output vector;
 * resample_audio sends samples already in memory through the same class. After the last push,
 * finish must run, or the samples still waiting in a partial chunk are lost. The length limit is
 * enforced on what was actually decoded, not on the length the file states.
 */
#include "audio_toolkit/audio/audio_file.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "audio_toolkit/audio/devices.hpp"
#include "audio_toolkit/audio/resampler.hpp"
#include "format/utf8.hpp"
#include "log/log.hpp"
#include "media/audio_reader.hpp"

namespace sorvi::audio_toolkit {
namespace {

constexpr std::string_view kTarget = "sorvi_app_lib::audio_toolkit::audio::utils";

// Only read and decode errors pass on the reader's own message. The other kinds get a fixed text,
// which drops the detail.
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
    // Reached only for a kind the switch does not list.
    return error.message;
}

// Uses the largest unit that divides the value evenly: 7200 gives "2 hours", 5400 gives "90
// minutes" and 90 gives "90 seconds".
std::string duration_text(std::uint32_t seconds) {
    auto counted = [](std::uint32_t n, std::string_view unit) {
        return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
    };
    // Zero divides evenly by everything, so without the first test it would read "0 hours" instead
    // of "0 seconds".
    if (seconds != 0 && seconds % 3600 == 0) return counted(seconds / 3600, "hour");
    if (seconds != 0 && seconds % 60 == 0) return counted(seconds / 60, "minute");
    return counted(seconds, "second");
}

// Mixes the block down to one channel into `out` (replacing its content): each run of `channels`
// samples becomes its mean (a shorter run at the end is summed and divided by the full count too).
void mix_to_mono(const media::AudioBlock& block, std::vector<float>& out) {
    const std::size_t channels = block.channels;
    // Mono needs no mixing. The test also keeps a channel count of 0 away from the loop below,
    // whose index would never advance.
    if (channels < 2) {
        out.assign(block.samples.begin(), block.samples.end());
        return;
    }
    out.clear();
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t i = 0; i < block.samples.size(); i += channels) {
        // Clamps the last run to the block. In stereo, 0.2, 0.4, 0.6 gives 0.3 for the full pair
        // and 0.3 for the lone 0.6, which is halved as well.
        const std::size_t end = std::min(i + channels, block.samples.size());
        float sum = 0.0f;
        for (std::size_t j = i; j < end; ++j) sum += block.samples[j];
        out.push_back(sum * scale);
    }
}

// Takes mono samples at the input rate as they come and appends them at 16 kHz: through the
// resampler in complete chunks of 1024, the last partial chunk zero-padded with only its own
// share of the output kept; without a resampler they pass unchanged.
class To16k {
public:
    // Creation can fail only when a resampler is needed. The result keeps a pointer to out, so
    // that vector must outlive it.
    static Result<To16k> create(std::uint32_t input_rate, bool resample, std::vector<float>& out) {
        if (!resample) return To16k(input_rate, std::nullopt, out);
        auto created = FftFixedInResampler::create(input_rate, kTargetSampleRate, kResamplerBlock);
        if (!created) return err(resampler_creation_error(created.error()).message);
        return To16k(input_rate, std::move(created.value()), out);
    }

    // Input may have any length, because a partial chunk carries over to the next call. After 1500
    // samples, 1024 are processed and 476 wait; the next 600 add 548 to complete that chunk and
    // leave 52.
    void push(std::span<const float> samples) {
        if (!resampler_) {
            out_->insert(out_->end(), samples.begin(), samples.end());
            return;
        }
        while (!samples.empty()) {
            // At least 1 on each pass, as a full chunk is cleared at once, so the loop always
            // advances.
            const std::size_t take = std::min(kResamplerBlock - chunk_.size(), samples.size());
            chunk_.insert(chunk_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
            samples = samples.subspan(take);
            if (chunk_.size() == kResamplerBlock) {
                (void)resampler_->process(chunk_, *out_);  // a refused chunk adds nothing
                chunk_.clear();
            }
        }
    }

    void finish() {
        if (!resampler_ || chunk_.empty()) return;
        const std::size_t left = chunk_.size();
        chunk_.resize(kResamplerBlock, 0.0f);
        // The padded chunk goes to a separate vector so that the output produced by the padding
        // can be cut off before anything reaches out_.
        std::vector<float> tail;
        (void)resampler_->process(chunk_, tail);
        chunk_.clear();
        // The share of the output that belongs to real input: 100 samples left at 48000 Hz keep
        // 100 * 16000 / 48000 = 33. The minimum keeps the range inside tail, which may be shorter
        // or, after a refused chunk, empty.
        const std::size_t keep = std::min<std::size_t>(tail.size(), left * kTargetSampleRate / rate_);
        out_->insert(out_->end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(keep));
    }

private:
    To16k(std::uint32_t rate, std::optional<FftFixedInResampler> resampler, std::vector<float>& out)
        : rate_(rate), resampler_(std::move(resampler)), out_(&out) {
        if (resampler_) chunk_.reserve(kResamplerBlock);
    }

    // The input rate, needed only by finish to work out how much of the tail to keep.
    std::uint32_t rate_;
    std::optional<FftFixedInResampler> resampler_;
    // Holds fewer than kResamplerBlock samples between calls, and stays empty when there is no
    // resampler.
    std::vector<float> chunk_;
    std::vector<float>* out_;
};

}  // namespace

Result<std::vector<float>> load_audio_file(const std::filesystem::path& path, std::uint32_t max_seconds) {
    const std::string shown = format::utf8_lossy(path.string());
    log::info(kTarget, "Loading audio file: {}", shown);
    auto reader = media::AudioFileReader::open(path);
    if (!reader) {
        // For an open failure the returned text already names the path. For the other kinds the
        // reader's message may not reach the caller, so it is logged here.
        if (reader.error().kind != media::ErrorKind::Open)
            log::debug(kTarget, "Decoder refused {}: {}", shown, reader.error().message);
        return err(error_text(reader.error(), path));
    }
    const std::uint32_t rate = reader->sample_rate();
    const std::uint32_t channels = reader->channels();
    const bool resample = rate != kTargetSampleRate;
    // Computed in 64 bits, since 14400 seconds at 384000 Hz is already 5529600000 frames, more
    // than 32 bits hold.
    const std::uint64_t max_frames = std::uint64_t{max_seconds} * rate;

    std::vector<float> samples;
    // The stated length sizes the buffer, never beyond the limit: reserved pages that are never
    // written cost address space, not memory, so a false claim is harmless.
    if (const auto length = reader->length_frames()) {
        const std::uint64_t frames = std::min(*length, max_frames);
        // Converts input frames to output samples and adds two blocks of slack: 480000 frames at
        // 48000 Hz reserve 160000 + 2048.
        samples.reserve(static_cast<std::size_t>(frames * kTargetSampleRate / rate) + 2 * kResamplerBlock);
    }
    auto to16k = To16k::create(rate, resample, samples);
    if (!to16k) return err(std::move(to16k.error()));

    // Counts mono samples at the input rate, one per frame, so it compares directly with
    // max_frames.
    std::uint64_t decoded = 0;
    std::vector<float> mono;
    for (;;) {
        auto block = reader->read_block();
        // An error in the middle of the file discards everything decoded so far; only an empty
        // block means the end.
        if (!block) return err(error_text(block.error(), path));
        if (!block->has_value()) break;
        mix_to_mono(**block, mono);
        decoded += mono.size();
        // Exactly max_frames is still accepted. The test comes before the push, so the block that
        // crosses the limit is never resampled.
        if (decoded > max_frames) {
            log::warn(kTarget, "Refused {}: more than {} of audio", shown, duration_text(max_seconds));
            return err("Audio file is longer than " + duration_text(max_seconds));
        }
        to16k->push(mono);
    }
    log::info(kTarget, "Decoded {} samples at {} Hz ({} channels)", decoded, rate, channels);
    if (resample) log::info(kTarget, "Resampling from {} Hz to {} Hz", rate, kTargetSampleRate);
    to16k->finish();
    log::info(kTarget, "Audio file loaded: {} samples at 16kHz", samples.size());
    return samples;
}

// The resampler is used even when input_rate is already 16 kHz, unlike in load_audio_file.
Result<std::vector<float>> resample_audio(std::span<const float> samples, std::uint32_t input_rate) {
    std::vector<float> out;
    auto to16k = To16k::create(input_rate, /*resample=*/true, out);
    if (!to16k) return err(std::move(to16k.error()));
    // To16k points at the vector itself, not at its storage, so reserving after its creation is
    // fine. The extra block is slack for the estimate.
    out.reserve(samples.size() * kTargetSampleRate / input_rate + kResamplerBlock);
    to16k->push(samples);
    to16k->finish();
    return out;
}

}  // namespace sorvi::audio_toolkit

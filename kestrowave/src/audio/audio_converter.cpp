/*
 * Turns audio files, sample vectors and PCM buffers into mono float samples at the target rate.
 * The entry points return early when the input already has the target rate or format; otherwise
 * they meet in convertBuffer, which mixes to mono and runs the streaming Resampler, or hands
 * buffers of three or more channels to manualResample for linear interpolation. File audio is
 * mixed down block by block as it is read, so it reaches convertBuffer with one channel. Frame
 * counts are checked against a 32-bit limit before memory is sized from them.
 */
#include "kestrowave/audio/audio_converter.hpp"

#include <cmath>
#include <limits>
#include <sstream>

#include "audio/media_text.hpp"
#include "audio/resampler.hpp"
#include "base/overloaded.hpp"

namespace kestrowave {

using sorvi::err;
using Samples = sorvi::Result<std::vector<float>, AudioConverterError>;

namespace {

// Sizes at or above this are refused, which makes the casts to uint32_t below lossless.
constexpr std::uint64_t kFrameLimit = std::uint64_t{1} << 32;  // frame counts are 32-bit
constexpr std::size_t kDrainFrames = 4096;
constexpr std::size_t kPushFrames = 65536;
// A container's stated length only sizes the first reservation; a lying header cannot make it huge.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 26;

AudioConverterError make_error(AudioConverterError::Case kind, std::optional<std::string> text = std::nullopt) {
    return AudioConverterError{kind, std::move(text), 0};
}

bool is_plain_float(const AudioFormat& f) { return f.commonFormat == CommonFormat::float32 && !f.interleaved; }

// The mean of a buffer's channels, frame by frame.
Samples mono_of(const PcmBuffer& buffer) {
    // Without float channel data there is nothing to read, so other sample formats end here with
    // an error.
    if (!buffer.hasFloatChannelData()) return err(make_error(AudioConverterError::Case::failedToCreateBuffer));
    const std::uint32_t channels = buffer.format().channels;
    const std::uint32_t frames = buffer.frameLength();
    std::vector<float> mono(frames, 0.0f);
    // One channel needs no averaging and is copied as it is.
    if (channels == 1) {
        std::copy(buffer.channel(0), buffer.channel(0) + frames, mono.begin());
        return mono;
    }
    // Two channels holding 0.2 and 0.6 give 0.5 * 0.8 = 0.4. Scaling by the channel count keeps
    // the mix within the range of its inputs.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < channels; ++c) sum += buffer.channel(c)[i];
        mono[i] = scale * sum;
    }
    return mono;
}

}  // namespace

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint64_t frameCapacity) {
    // Zero channels are refused here, so mono_of never divides by a channel count of 0 for a
    // buffer made this way.
    if (frameCapacity >= kFrameLimit || format.channels == 0) return std::nullopt;
    PcmBuffer buffer;
    buffer.format_ = format;
    buffer.capacity_ = static_cast<std::uint32_t>(frameCapacity);
    // Channel storage is allocated for planar float32 only; other formats get a buffer with format
    // and capacity but no samples. Running out of memory is reported as an empty optional instead
    // of an exception.
    if (is_plain_float(format)) {
        try {
            buffer.channels_.assign(format.channels, std::vector<float>(frameCapacity, 0.0f));
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }
    return buffer;
}

std::string AudioConverterError::errorDescription() const {
    switch (kind) {
        case Case::conversionFailed: return "Audio conversion failed: " + converterError.value_or("Unknown error");
        case Case::sampleBufferCopyFailed:
            return "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")";
        case Case::failedToCreateConverter: return "Failed to create audio converter";
        case Case::failedToCreateBuffer: return "Failed to create conversion buffer";
        case Case::sampleBufferFormatMissing: return "Sample buffer is missing a valid audio format description.";
        case Case::failedToCreateSourceFormat: return "Failed to create a source audio format description for CMSampleBuffer.";
    }
    // Reached only if kind holds a value outside the enumeration.
    return "Audio conversion failed: Unknown error";
}

std::string describe(const AudioConversionError& error) {
    return std::visit(sorvi::Overloaded{[](const AudioConverterError& e) { return e.errorDescription(); },
                                        [](const sorvi::media::MediaError& e) { return detail::describe(e); }},
                      error);
}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat.value_or(defaultTargetFormat())), debug_(debug) {}

// Fixes the layout to mono planar float32, which leaves the rate as the caller's only choice.
AudioConverter::AudioConverter(double sampleRate, bool debug)
    : logger_("AudioConverter"), targetFormat_(AudioFormat{CommonFormat::float32, sampleRate, 1, false}), debug_(debug) {}

// The rates are compared exactly, so 16000.5 does not match 16000 and goes through conversion.
bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    return format.sampleRate == targetFormat_.sampleRate && format.channels == targetFormat_.channels &&
           format.commonFormat == targetFormat_.commonFormat && format.interleaved == targetFormat_.interleaved;
}

sorvi::Result<std::vector<float>, AudioConversionError> AudioConverter::resampleAudioFile(
    const std::filesystem::path& file) const {
    auto reader = sorvi::media::AudioFileReader::open(file);
    if (!reader) return err(AudioConversionError(reader.error()));
    const double rate = reader->sample_rate();

    std::vector<float> samples;
    // The length is a hint and may be absent; the vector still grows as blocks arrive.
    samples.reserve(static_cast<std::size_t>(std::min(reader->length_frames().value_or(0), kMaxReserve)));
    // Read to the reader's end: a compressed file's container may only estimate its length.
    for (;;) {
        auto block = reader->read_block();
        if (!block) return err(AudioConversionError(block.error()));
        if (!block->has_value()) break;
        const auto& b = **block;
        const std::size_t frames = b.frames();
        // Checked before growing, so the total always stays within what resampleSamples can put
        // into a PcmBuffer.
        if (samples.size() + frames >= kFrameLimit)
            return err(AudioConversionError(make_error(AudioConverterError::Case::failedToCreateBuffer)));
        const std::size_t at = samples.size();
        samples.resize(at + frames);
        // Each block is mixed straight into the space just added. A channel count of 0 is treated
        // as 1.
        detail::mix_to_mono(b.samples.data(), frames, std::max<std::uint32_t>(b.channels, 1), samples.data() + at);
    }
    // An empty file gives an empty result, not an error.
    if (samples.empty() || rate == targetFormat_.sampleRate) return samples;
    auto converted = resampleSamples(samples, rate, targetFormat_.sampleRate);
    if (!converted) return err(AudioConversionError(converted.error()));
    return std::move(converted.value());
}

// Taking the vector by value lets unchanged input be handed straight back. Empty input returns
// before the rate is looked at, so an invalid rate is reported only when there are samples.
Samples AudioConverter::resample(std::vector<float> samples, double from) const {
    if (samples.empty() || from == targetFormat_.sampleRate) return samples;
    return resampleSamples(samples, from, targetFormat_.sampleRate);
}

Samples AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
    if (isTargetFormat(buffer.format())) {
        // A buffer in the target format but without samples gives an empty result and does not go
        // through conversion.
        if (!buffer.hasFloatChannelData() || buffer.frameLength() == 0) return std::vector<float>();
        return std::vector<float>(buffer.channel(0), buffer.channel(0) + buffer.frameLength());
    }
    return convertBuffer(buffer, targetFormat_);
}

Samples AudioConverter::resampleSamples(const std::vector<float>& samples, double from, double to) const {
    // Writing the test as !(from > 0) also catches NaN, for which each comparison is false.
    // Infinity passes that test and is caught by isfinite.
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to))
        return err(make_error(AudioConverterError::Case::failedToCreateSourceFormat));
    auto buffer = PcmBuffer::make(AudioFormat{CommonFormat::float32, from, 1, false}, samples.size());
    if (!buffer) return err(make_error(AudioConverterError::Case::failedToCreateBuffer));
    std::copy(samples.begin(), samples.end(), buffer->channel(0));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return convertBuffer(*buffer, AudioFormat{CommonFormat::float32, to, 1, false});
}

Samples AudioConverter::convertBuffer(const PcmBuffer& buffer, const AudioFormat& destination) const {
    // Mono and stereo go on to the Resampler; wider buffers take the linear path, which does its
    // own mixing.
    if (buffer.format().channels >= 3) return manualResample(buffer, destination);
    auto mono = mono_of(buffer);
    if (!mono) return mono;
    const double from = buffer.format().sampleRate;
    const double to = destination.sampleRate;
    const double n = static_cast<double>(buffer.frameLength());
    // Expected output length, used to refuse impossible sizes and to reserve memory. 48000 frames
    // from 48000 Hz to 16000 Hz come to about 16000. A source rate of 0 gives infinity or NaN,
    // which isfinite rejects.
    const double capacity = std::ceil(to / from * n);
    if (!std::isfinite(capacity) || capacity <= -1 || capacity >= static_cast<double>(kFrameLimit))
        return err(make_error(AudioConverterError::Case::failedToCreateBuffer));
    if (from == to) return mono;

    auto made = detail::Resampler::create(from, to);
    if (!made) return err(make_error(AudioConverterError::Case::failedToCreateConverter));
    detail::Resampler& resampler = made.value();

    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(capacity) + kDrainFrames);
    // Room for the output of one full push plus a margin. From 48000 Hz to 16000 Hz, 65536 / 3
    // rounds up to 21846, and adding 4096 gives 25942.
    const std::size_t chunk_out = static_cast<std::size_t>(std::ceil(to / from * kPushFrames)) + kDrainFrames;
    std::vector<float> scratch(std::max(chunk_out, kDrainFrames));
    const std::vector<float>& in = mono.value();
    for (std::size_t pos = 0; pos < in.size(); pos += kPushFrames) {
        const std::size_t count = std::min(kPushFrames, in.size() - pos);
        auto got = resampler.push(in.data() + pos, count, scratch.data(), scratch.size());
        // A completely filled scratch buffer may mean that more output is waiting, so pull repeats
        // until one comes back short. The error test at the top covers the first push and each
        // later pull.
        while (true) {
            if (!got) return err(make_error(AudioConverterError::Case::conversionFailed, got.error()));
            out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*got));
            if (*got < scratch.size()) break;
            got = resampler.pull(scratch.data(), scratch.size());
        }
    }
    // Runs after all input has been pushed, to collect what the resampler still holds; a count of
    // 0 marks the end. Without this the tail of the audio would be lost.
    for (;;) {
        auto got = resampler.drain(scratch.data(), kDrainFrames);
        if (!got) return err(make_error(AudioConverterError::Case::conversionFailed, got.error()));
        if (*got == 0) break;
        out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    if (debug_) {
        std::ostringstream line;
        line << "Audio conversion: " << buffer.frameLength() << " samples → " << out.size()
             << " samples, ratio: " << static_cast<double>(out.size()) / n;
        logger_.debug(line.str());
    }
    return out;
}

// Mixes to mono, then computes each output sample from the two input samples around its position.
// No filter is applied before the rate is lowered.
Samples AudioConverter::manualResample(const PcmBuffer& buffer, const AudioFormat& destination) const {
    auto mono_result = mono_of(buffer);
    if (!mono_result) return mono_result;
    std::vector<float>& mono = mono_result.value();
    const double from = buffer.format().sampleRate;
    const double to = destination.sampleRate;
    if (debug_)
        logger_.debug("Manual resampling: " + std::to_string(buffer.format().channels) + " channels → mono, " +
                      format_rate(from) + "Hz → " + format_rate(to) + "Hz");
    if (from == to) return std::move(mono);

    // Input frames per output frame. From 48000 Hz to 16000 Hz it is 3, so 10 input frames give
    // floor(10 / 3) = 3 outputs, taken at positions 0, 3 and 6.
    const double ratio = from / to;
    const double count = std::floor(static_cast<double>(mono.size()) / ratio);
    if (!std::isfinite(count) || count < 0 || count >= static_cast<double>(kFrameLimit))
        return err(make_error(AudioConverterError::Case::failedToCreateBuffer));
    std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
    const std::size_t frames = mono.size();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double position = ratio * static_cast<double>(i);
        const auto index = static_cast<std::size_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(index));
        // From 8000 Hz to 16000 Hz the ratio is 0.5, so output 1 sits at position 0.5 and is the
        // mean of samples 0 and 1. With 4 input frames, output 7 sits at 3.5 and has no right
        // neighbour, so it repeats sample 3.
        if (index + 1 < frames)
            out[i] = (1.0f - fraction) * mono[index] + mono[index + 1] * fraction;
        else if (index + 1 == frames)
            out[i] = mono[index];
    }
    return out;
}

}  // namespace kestrowave

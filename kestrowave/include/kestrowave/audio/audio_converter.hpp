#pragma once
// Audio to the engine's samples: mono 32-bit float at the target rate (16 kHz by default).
// Several channels become their mean on every path; rate changes go through a soxr resampler at
// very high quality, applied once to the whole signal.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "kestrowave/shared/address_text.hpp"
#include "kestrowave/shared/logging.hpp"
#include "media/audio_reader.hpp"

namespace kestrowave {

enum class CommonFormat { float32 = 1, float64 = 2, int16 = 3, int32 = 4 };

struct AudioFormat {
    CommonFormat commonFormat = CommonFormat::float32;
    double sampleRate = 16000.0;
    std::uint32_t channels = 1;
    bool interleaved = false;

    bool operator==(const AudioFormat&) const = default;
};

// Frames of audio, one float array per channel (non-interleaved). A format that is not
// non-interleaved float32 has no float channel data.
class PcmBuffer {
public:
    // Fails when the capacity does not fit in 32 bits.
    static std::optional<PcmBuffer> make(const AudioFormat& format, std::uint64_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return capacity_; }
    std::uint32_t frameLength() const { return length_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames) { length_ = std::min(frames, capacity_); }
    bool hasFloatChannelData() const { return !channels_.empty(); }
    float* channel(std::uint32_t index) { return channels_[index].data(); }
    const float* channel(std::uint32_t index) const { return channels_[index].data(); }

private:
    AudioFormat format_;
    std::uint32_t capacity_ = 0;
    std::uint32_t length_ = 0;
    std::vector<std::vector<float>> channels_;
};

struct AudioConverterError {
    enum class Case {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };
    Case kind;
    std::optional<std::string> converterError;  // conversionFailed: the converter's own text
    std::int32_t status = 0;                    // sampleBufferCopyFailed

    std::string errorDescription() const;
};

// A conversion fails with the converter's error or, unchanged, the audio-file reader's.
using AudioConversionError = std::variant<AudioConverterError, sorvi::media::MediaError>;
std::string describe(const AudioConversionError& error);

class AudioConverter {
public:
    static AudioFormat defaultTargetFormat() { return AudioFormat{}; }

    explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt, bool debug = false);
    AudioConverter(double sampleRate, bool debug);

    const AudioFormat& targetFormat() const { return targetFormat_; }

    sorvi::Result<std::vector<float>, AudioConversionError> resampleAudioFile(const std::filesystem::path& file) const;
    sorvi::Result<std::vector<float>, AudioConversionError> resampleAudioFile(const std::string& path) const {
        return resampleAudioFile(std::filesystem::path(path));
    }
    sorvi::Result<std::vector<float>, AudioConverterError> resample(std::vector<float> samples, double from) const;
    sorvi::Result<std::vector<float>, AudioConverterError> resampleBuffer(const PcmBuffer& buffer) const;

    // Channel mean, then linear interpolation to the destination rate.
    sorvi::Result<std::vector<float>, AudioConverterError> manualResample(const PcmBuffer& buffer,
                                                                          const AudioFormat& destination) const;

private:
    bool isTargetFormat(const AudioFormat& format) const;
    sorvi::Result<std::vector<float>, AudioConverterError> resampleSamples(const std::vector<float>& samples, double from,
                                                                           double to) const;
    sorvi::Result<std::vector<float>, AudioConverterError> convertBuffer(const PcmBuffer& buffer,
                                                                         const AudioFormat& destination) const;

    AppLogger logger_;
    AudioFormat targetFormat_;
    bool debug_ = false;
};

}  // namespace kestrowave

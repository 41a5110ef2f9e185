#pragma once
// Mono 32-bit float samples at 16 kHz, addressed by position, for the windowing of long audio:
// either a buffer in memory or a memory-mapped temporary file of converted audio.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "kestrowave/shared/address_text.hpp"
#include "kestrowave/shared/logging.hpp"

namespace kestrowave {

class StreamingAudioSampleSource {
public:
    virtual ~StreamingAudioSampleSource() = default;
    virtual std::int64_t sampleCount() const = 0;
    // Writes min(sampleCount - offset, count) samples from `offset` (a negative offset counts as 0)
    // to into[0..]; the rest of `into` is left as it was. Nothing is written for count < 1 or an
    // offset at or past the end.
    virtual sorvi::Status copySamples(float* into, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public StreamingAudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

    const std::vector<float>& samples() const { return samples_; }
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    sorvi::Status copySamples(float* into, std::int64_t offset, std::int64_t count) const override;

private:
    std::vector<float> samples_;
};

// A read-only mapping of a file of raw float samples. Copies share the mapping; it is unmapped
// when the last copy goes. `cleanup` deletes the file (the mapping stays readable until then).
class DiskBackedAudioSampleSource final : public StreamingAudioSampleSource {
public:
    // Maps `file` read-only without following a link; an empty file maps nothing.
    static sorvi::Result<DiskBackedAudioSampleSource, std::string> map(const std::filesystem::path& file);

    const std::filesystem::path& fileURL() const { return fileURL_; }
    std::int64_t sampleCount() const override { return sampleCount_; }
    sorvi::Status copySamples(float* into, std::int64_t offset, std::int64_t count) const override;
    // Deletes the file; a failure (a second call, say) is ignored.
    void cleanup() const;

private:
    struct Mapping;
    DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mapping, std::filesystem::path file, std::int64_t count);

    std::shared_ptr<const Mapping> mappedData_;
    static constexpr std::int64_t floatStride_ = 4;
    std::filesystem::path fileURL_;
    std::int64_t sampleCount_ = 0;
};

struct StreamingAudioError {
    // The one case, processingFailed, with its message.
    std::string message;
    std::string errorDescription() const { return "Processing failed: " + message; }
};

struct DiskBackedSourceResult {
    DiskBackedAudioSampleSource source;
    double loadDuration = 0;  // seconds spent making it
};

// Converts an audio file block by block into a temporary file of mono float samples at the
// target rate, "$TMPDIR/kestrowave-streaming-<UUID>.raw" (0600), and maps it. On failure the
// temporary file is removed, so no converted audio is left in the shared folder.
class StreamingAudioSourceFactory {
public:
    static constexpr std::int64_t kInputBufferFrames = 16384;
    static constexpr std::int64_t kMinOutputFrames = 1024;

    StreamingAudioSourceFactory() : logger_("StreamingAudioSourceFactory") {}

    sorvi::Result<DiskBackedSourceResult, StreamingAudioError> makeDiskBackedSource(
        const std::filesystem::path& audioFile, std::int64_t targetSampleRate) const;

    // Frames of the output buffer for an input rate: ceil(target × 16384 / input), at least 1024.
    static std::int64_t outputCapacity(double inputRate, double targetRate);

private:
    AppLogger logger_;
};

// The folder of the engine's temporary files: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporary_directory();
// A version-4 UUID from the system's random source, in its 36-character text form (upper case).
std::string random_uuid();

}  // namespace kestrowave

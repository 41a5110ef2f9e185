#pragma once
// Reads an audio file into float32 blocks. The file is opened here and handed to the decoder
// through an I/O context of our own, so a path is only ever a file name: never a URL, a
// protocol or a device. Only the containers of common audio files are probed (WAV, MP3, FLAC,
// Ogg, AAC in ADTS, MP4/M4A/MOV, Matroska/WebM), and the demuxers may open no further input.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvi::media {

// Where reading failed. `message` holds the cause: the operating system's reason for Open, the
// decoder's own description for Read and Decode, and a short detail otherwise.
enum class ErrorKind { Open, Probe, NoTrack, NoSampleRate, NoDecoder, Read, Decode };

struct MediaError {
    ErrorKind kind;
    std::string message;
};

// Decoded samples, interleaved frame by frame; `channels` is the count of this block (it may
// differ from the track's declared count in a stream that changes layout).
struct AudioBlock {
    std::vector<float> samples;
    std::uint32_t channels = 1;

    std::uint64_t frames() const { return channels ? samples.size() / channels : 0; }
};

class AudioFileReader {
public:
    // Opens `path`, probes its container (with the file name's extension as a hint, when it has
    // one that is valid UTF-8), selects the default audio track and opens its decoder.
    static Result<AudioFileReader, MediaError> open(const std::filesystem::path& path);

    AudioFileReader(AudioFileReader&&) noexcept;
    AudioFileReader& operator=(AudioFileReader&&) noexcept;
    ~AudioFileReader();

    // The track's sample rate (never 0: such a track is refused by open).
    std::uint32_t sample_rate() const;
    // The track's declared channel count; 1 when the codec parameters give none.
    std::uint32_t channels() const;
    // The track's length in frames when the container states it, else nothing.
    std::optional<std::uint64_t> length_frames() const;
    // Frames handed out so far.
    std::uint64_t position_frames() const;
    // The demuxer that recognised the file ("wav", "mp3", "mov,mp4,m4a,3gp,3g2,mj2", ...).
    std::string format_name() const;

    // The next decoded block, or nothing at the end of the stream (the decoder is drained first).
    // Blocks never come back empty.
    Result<std::optional<AudioBlock>, MediaError> read_block();

private:
    struct Impl;
    explicit AudioFileReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The extension used as probe hint: the text after the file name's last '.', when the name has
// one that is not only a leading '.', and the text is non-empty valid UTF-8.
std::optional<std::string> probe_hint(const std::filesystem::path& path);

}  // namespace sorvi::media

#pragma once
// An audio file as the mono 16 000 Hz samples every recognition engine takes. Decoding is the
// media layer's (FFmpeg behind an I/O context of ours); this module mixes down and resamples.
// Log target: sorvi_app_lib::audio_toolkit::audio::utils.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace sorvi::audio_toolkit {

// The longest audio a picked file may hold: four hours, about 920 MB of samples at 16 kHz. A few
// kilobytes of compressed silence can decode to days of audio, so the length is counted as the
// blocks arrive (never taken from the container's claim) and a longer file is refused there.
inline constexpr std::uint32_t kMaxAudioFileSeconds = 4 * 60 * 60;

// The file's audio, mono at 16 000 Hz, or "Failed to open audio file: <path>", "Failed to probe
// audio format", "No default audio track found", "No sample rate found", "Failed to create
// audio decoder", the decoder's own text for a read or decode error, "Failed to create
// resampler", or "Audio file is longer than <limit>" once more than `max_seconds` have been
// decoded. Blocks go through the resampler as they are decoded, so the audio is held once, at
// 16 kHz.
Result<std::vector<float>> load_audio_file(const std::filesystem::path& path,
                                           std::uint32_t max_seconds = kMaxAudioFileSeconds);

// Mono samples at `input_rate` to 16 000 Hz with the FFT resampler, fed in chunks of 1024: a
// last partial chunk is zero-padded and only the output its own samples account for is kept;
// nothing is flushed after it. "Failed to create resampler" for a rate it cannot take (0).
Result<std::vector<float>> resample_audio(std::span<const float> samples, std::uint32_t input_rate);

}  // namespace sorvi::audio_toolkit

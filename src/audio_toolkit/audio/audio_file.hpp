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

// The file's audio, mono at 16 000 Hz, or "Failed to open audio file: <path>", "Failed to probe
// audio format", "No default audio track found", "No sample rate found", "Failed to create
// audio decoder", the decoder's own text for a read or decode error, or "Failed to create
// resampler".
Result<std::vector<float>> load_audio_file(const std::filesystem::path& path);

// Mono samples at `input_rate` to 16 000 Hz with the FFT resampler, fed in chunks of 1024: a
// last partial chunk is zero-padded and only the output its own samples account for is kept;
// nothing is flushed after it. "Failed to create resampler" for a rate it cannot take (0).
Result<std::vector<float>> resample_audio(std::span<const float> samples, std::uint32_t input_rate);

}  // namespace sorvi::audio_toolkit

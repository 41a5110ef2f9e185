#pragma once
// Recordings as 16 kHz mono 16-bit PCM WAV files with the canonical 44-byte header.
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.hpp"

namespace sorvi::managers {

inline constexpr int kRecordingSampleRate = 16000;

// s x 32767 in 32-bit float, truncated toward zero, then clamped to the 16-bit range: 1.0 gives
// 32767, -1.0 gives -32767, anything at or below about -1.00003 gives -32768; NaN gives 0.
std::int16_t to_pcm16(float sample);

// Creates (or replaces) the file at `path` and writes the samples, converted with `to_pcm16`,
// through an 8 KiB buffer; the size fields are patched once all samples are in. A failure leaves
// what was written in place.
Status save_wav_file(const std::filesystem::path& path, std::span<const float> samples);

// The same without the log line, and with `sync` the data reaches the disk before the call
// returns: for a writer that puts the file under its final name afterwards and announces it then.
Status write_wav_file(const std::filesystem::path& path, std::span<const float> samples, bool sync);
// "Saved WAV file: <path>".
void log_saved_wav_file(const std::filesystem::path& path);

}  // namespace sorvi::managers

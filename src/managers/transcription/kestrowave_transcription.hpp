#pragma once
// Transcription through the on-device transducer engine, which reads audio files only: the
// samples go to a temporary 16 kHz mono 16-bit WAV file "sorvi_<ms>.wav" in the temporary
// directory, the engine transcribes that file, and the file is removed on every path once it
// exists.
#include <filesystem>
#include <span>
#include <string>

#include "base/result.hpp"
#include "kestrowave/api.hpp"

namespace sorvi::managers {

// The text of a successful result (an absent text counts as empty). Errors: the file's own
// failures ("Failed to create temp WAV: ...", "WAV write error: ...", "WAV finalize error: ...")
// as they are, the engine's as "Kestrowave transcription failed: ...".
Result<std::string> transcribe_with_kestrowave(const kestrowave::KestrowaveApi& api, std::span<const float> samples);

// "<temporary directory>/sorvi_<ms>.wav", the directory being TMPDIR when set.
std::filesystem::path kestrowave_temp_wav_path();

}  // namespace sorvi::managers

#pragma once
// Reading a feedback sound from disk into samples the audio host can play.
#include <filesystem>

#include "base/result.hpp"
#include "platform/audio_host.hpp"

namespace sorvi::audio_feedback {

// The whole file as interleaved 32-bit float samples with its own rate and channel count. WAV is
// what the program ships; whatever else libsndfile reads (FLAC, Ogg) is accepted too. A missing,
// unreadable or unrecognised file is an error naming the cause.
Result<platform::PcmBuffer> decode_sound_file(const std::filesystem::path& path);

}  // namespace sorvi::audio_feedback

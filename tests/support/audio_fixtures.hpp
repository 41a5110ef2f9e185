#pragma once
// Audio files made at test time: espeak-ng speech converted by the ffmpeg tool into the formats
// a user may pick, plus a few broken files. Tests skip when the tools are missing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorvi::testing {

struct AudioFormatCase {
    std::string name;       // file name inside the fixture folder
    std::string arguments;  // ffmpeg output options
    std::uint32_t rate;
    std::uint32_t channels;
};

// WAV 16 kHz mono, WAV 44.1 kHz stereo, ADPCM WAV, MP3, FLAC, Ogg Vorbis, AAC (ADTS), M4A.
const std::vector<AudioFormatCase>& speech_formats();

// True when espeak-ng and ffmpeg are both there.
bool have_audio_tools();

// Speaks `text` into <dir>/speech.wav once and converts it into `format` (by its file name);
// the path, or nothing when a tool failed.
std::optional<std::filesystem::path> make_speech_file(const std::filesystem::path& dir, const AudioFormatCase& format,
                                                      const std::string& text = "hello world, this is a test");

// Any ffmpeg conversion: `input_options` before -i (e.g. "-f lavfi") and `output_options` after.
bool run_ffmpeg(const std::string& input_options, const std::string& input, const std::string& output_options,
                const std::filesystem::path& output);

// A 440 Hz tone of `seconds` at `rate` with `channels` channels as 16-bit WAV.
std::optional<std::filesystem::path> make_tone_wav(const std::filesystem::path& dir, const std::string& name,
                                                   std::uint32_t rate, std::uint32_t channels, double seconds);

// A WAV header with no frames after it (16 kHz mono 16-bit).
std::filesystem::path make_empty_wav(const std::filesystem::path& dir, const std::string& name);

}  // namespace sorvi::testing

/*
 * Builds audio files for tests by running espeak-ng and ffmpeg through the shell, and writes one
 * WAV header by hand. Speech takes two steps: a spoken source file is made once per folder, then
 * converted with the options of the chosen format. Tones skip the first step and let ffmpeg
 * generate the signal. Both end in the same ffmpeg runner, and a failed step gives an empty result
 * instead of an exception.
 */
#include "support/audio_fixtures.hpp"

#include <cstdlib>
#include <fstream>

namespace sorvi::testing {
namespace {

// The name goes into the shell command unquoted, so pass plain tool names only.
bool have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A single quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Lowest byte first, whatever the host's byte order: 16000 is 0x3E80, so four bytes come out as 80
// 3E 00 00.
void put_le(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

const std::vector<AudioFormatCase>& speech_formats() {
    // The last two columns repeat the -ar and -ac values as the expected result, so change them
    // together. No name may be speech.wav, which make_speech_file uses for its source.
    static const std::vector<AudioFormatCase> formats = {
        {"speech-16k-mono.wav", "-ar 16000 -ac 1 -c:a pcm_s16le", 16000, 1},
        {"speech-44k-stereo.wav", "-ar 44100 -ac 2 -c:a pcm_s16le", 44100, 2},
        {"speech-adpcm.wav", "-ar 22050 -ac 1 -c:a adpcm_ms", 22050, 1},
        {"speech.mp3", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 96k", 44100, 2},
        {"speech.flac", "-ar 48000 -ac 1 -c:a flac", 48000, 1},
        {"speech.ogg", "-ar 44100 -ac 2 -c:a libvorbis", 44100, 2},
        {"speech.aac", "-ar 44100 -ac 2 -c:a aac -f adts", 44100, 2},
        {"speech.m4a", "-ar 32000 -ac 1 -c:a aac", 32000, 1},
    };
    return formats;
}

bool have_audio_tools() { return have("espeak-ng") && have("ffmpeg"); }

bool run_ffmpeg(const std::string& input_options, const std::string& input, const std::string& output_options,
                const std::filesystem::path& output) {
    // The option strings stay unquoted so the shell splits them into separate arguments; the input
    // and output are quoted as one argument each.
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + input_options + " -i " + quote(input) +
                            " " + output_options + " " + quote(output.string()) + " </dev/null >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(output);
}

std::optional<std::filesystem::path> make_speech_file(const std::filesystem::path& dir, const AudioFormatCase& format,
                                                      const std::string& text) {
    const auto source = dir / "speech.wav";
    // An existing source is reused, so `text` only counts for the first call in a folder.
    if (!std::filesystem::exists(source)) {
        const std::string cmd = "espeak-ng -w " + quote(source.string()) + " " + quote(text) + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(source)) return std::nullopt;
    }
    const auto out = dir / format.name;
    if (!run_ffmpeg("", source.string(), format.arguments, out)) return std::nullopt;
    return out;
}

std::optional<std::filesystem::path> make_tone_wav(const std::filesystem::path& dir, const std::string& name,
                                                   std::uint32_t rate, std::uint32_t channels, double seconds) {
    const auto out = dir / name;
    // For the lavfi input this is a filter description, not a file path.
    const std::string source =
        "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds);
    if (!run_ffmpeg("-f lavfi", source, "-ac " + std::to_string(channels) + " -c:a pcm_s16le", out)) return std::nullopt;
    return out;
}

std::filesystem::path make_empty_wav(const std::filesystem::path& dir, const std::string& name) {
    const auto path = dir / name;
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    // The size of what follows this field: 4 for WAVE, 24 for the format chunk, 8 for the data
    // header and 0 for samples, 36 in all.
    put_le(out, 36, 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);
    put_le(out, 1, 2);      // PCM
    put_le(out, 1, 2);      // mono
    put_le(out, 16000, 4);  // rate
    // 16000 frames of one 2-byte sample each.
    put_le(out, 32000, 4);  // bytes per second
    put_le(out, 2, 2);      // block align
    put_le(out, 16, 2);     // bits
    out.write("data", 4);
    put_le(out, 0, 4);
    return path;
}

}  // namespace sorvi::testing

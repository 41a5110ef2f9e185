#pragma once
// Speech made at test time with espeak-ng (and converted with sox), for the detector and the
// recorder tests. Tests skip when the tools are missing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace sorvi::testing {

inline bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// espeak-ng's voice as a WAV file (22 050 Hz mono 16-bit).
inline bool speak_to_wav(const std::string& text, const std::filesystem::path& wav) {
    const std::string cmd = "espeak-ng -w " + shell_quote(wav.string()) + " " + shell_quote(text) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(wav);
}

// The WAV's samples as mono 32-bit floats at `rate`.
inline std::optional<std::vector<float>> wav_samples(const std::filesystem::path& wav, std::uint32_t rate) {
    const auto raw = wav.string() + ".f32";
    const std::string cmd = "sox " + shell_quote(wav.string()) + " -t raw -e floating-point -b 32 -c 1 -r " +
                            std::to_string(rate) + " " + shell_quote(raw) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) samples.push_back(v);
    return samples;
}

inline double rms(const std::vector<float>& samples, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, samples.size());
    if (to <= from) return 0.0;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

}  // namespace sorvi::testing

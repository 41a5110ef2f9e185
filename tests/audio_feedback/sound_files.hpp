#pragma once
// Sound files made by the tests themselves.
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

namespace sorvi::testing {

// A 16-bit PCM WAV file (or another libsndfile format) of the given interleaved samples.
inline bool write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int rate,
                      int channels = 1, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    const bool ok = sf_writef_float(file, samples.data(), frames) == frames;
    sf_close(file);
    return ok;
}

inline std::vector<float> sine(double frequency, double seconds, int rate, float amplitude) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    return out;
}

}  // namespace sorvi::testing

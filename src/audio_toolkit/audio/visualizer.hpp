#pragma once
// The level meter of the recording overlay: 16 loudness levels in 0 … 1, one per band between
// 400 Hz and 4 kHz (bands widening with the square of their index), from 512-sample windows of
// the raw microphone samples at the device's rate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sorvi::audio_toolkit {

class AudioVisualizer {
public:
    static constexpr std::size_t kFftSize = 512;
    static constexpr std::size_t kBands = 16;
    using Band = std::pair<std::size_t, std::size_t>;  // start bin, end bin (exclusive)

    explicit AudioVisualizer(std::uint32_t sample_rate);
    AudioVisualizer(AudioVisualizer&&) noexcept;
    AudioVisualizer& operator=(AudioVisualizer&&) noexcept;
    ~AudioVisualizer();

    // Gathers samples; once 512 are there, returns the levels of the first 512 and forgets
    // everything gathered (also what lies beyond those 512).
    std::optional<std::vector<float>> feed(std::span<const float> samples);
    // Forgets the gathered samples.
    void reset();

    const std::array<Band, kBands>& bands() const;
    std::size_t buffered() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvi::audio_toolkit

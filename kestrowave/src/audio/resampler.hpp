#pragma once
// A streaming mono float resampler on libswresample's soxr engine at very high quality.
#include <cstddef>
#include <memory>
#include <string>

#include "base/result.hpp"

struct SwrContext;

namespace kestrowave::detail {

class Resampler {
public:
    // Fails with the library's text when no converter can be made for the two rates.
    static sorvi::Result<Resampler, std::string> create(double inputRate, double outputRate);

    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    ~Resampler();

    // Takes `count` input samples and writes up to `capacity` output samples; what does not fit
    // stays buffered for `pull`. Returns the samples written.
    sorvi::Result<std::size_t, std::string> push(const float* input, std::size_t count, float* out, std::size_t capacity);
    // Output still buffered from earlier input, without ending the stream.
    sorvi::Result<std::size_t, std::string> pull(float* out, std::size_t capacity);
    // Ends the input: the filter's tail. Call until it returns 0.
    sorvi::Result<std::size_t, std::string> drain(float* out, std::size_t capacity);

private:
    struct Deleter {
        void operator()(SwrContext* ctx) const;
    };
    explicit Resampler(SwrContext* ctx) : ctx_(ctx) {}
    std::unique_ptr<SwrContext, Deleter> ctx_;
};

// The mean of the channels of interleaved frames, in channel order: (1/channels) × Σ channels.
void mix_to_mono(const float* interleaved, std::size_t frames, std::size_t channels, float* out);

}  // namespace kestrowave::detail

/*
 * Wraps one libswresample context that converts mono floats between two rates, and averages
 * interleaved channels down to the mono it takes. create checks the rates, sets the options and
 * initialises the context. Then push feeds samples, pull empties what did not fit, and drain
 * flushes the tail. All three call swr_convert on the same context, so drain comes last.
 */
#include "audio/resampler.hpp"

#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace kestrowave::detail {
namespace {

std::string av_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return buf;
}

bool valid_rate(double rate) {
    // The library takes int rates, so a rate such as 44100.5 is refused here instead of being cut
    // to 44100 by the casts in create.
    return std::isfinite(rate) && rate >= 1 && rate <= std::numeric_limits<int>::max() && rate == std::floor(rate);
}

int clamp_count(std::size_t n) {
    // swr_convert takes int counts; a larger size is capped at INT_MAX so that it cannot turn
    // negative.
    return static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(std::numeric_limits<int>::max())));
}

}  // namespace

void Resampler::Deleter::operator()(SwrContext* ctx) const { swr_free(&ctx); }

Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

sorvi::Result<Resampler, std::string> Resampler::create(double inputRate, double outputRate) {
    if (!valid_rate(inputRate) || !valid_rate(outputRate)) return sorvi::err("unsupported sample rate");
    SwrContext* ctx = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    int rc = swr_alloc_set_opts2(&ctx, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(outputRate), &mono, AV_SAMPLE_FMT_FLT,
                                 static_cast<int>(inputRate), 0, nullptr);
    // The context gets its owner before the checks, so each error return below frees it.
    Resampler r(ctx);
    if (rc < 0 || !ctx) return sorvi::err(av_text(rc < 0 ? rc : AVERROR(ENOMEM)));
    // soxr at its very-high-quality setting (28-bit precision).
    if ((rc = av_opt_set_int(ctx, "resampler", SWR_ENGINE_SOXR, 0)) < 0) return sorvi::err(av_text(rc));
    if ((rc = av_opt_set_double(ctx, "precision", 28.0, 0)) < 0) return sorvi::err(av_text(rc));
    // The engine and precision are read at initialisation, so both are set before this call. It
    // also fails when the library was built without soxr.
    if ((rc = swr_init(ctx)) < 0) return sorvi::err(av_text(rc));
    return r;
}

sorvi::Result<std::size_t, std::string> Resampler::push(const float* input, std::size_t count, float* out,
                                                       std::size_t capacity) {
    auto* o = reinterpret_cast<std::uint8_t*>(out);
    const auto* i = reinterpret_cast<const std::uint8_t*>(input);
    const int got = swr_convert(ctx_.get(), &o, clamp_count(capacity), &i, clamp_count(count));
    if (got < 0) return sorvi::err(av_text(got));
    return static_cast<std::size_t>(got);
}

sorvi::Result<std::size_t, std::string> Resampler::pull(float* out, std::size_t capacity) {
    // A non-null input of no samples hands out what is buffered without flushing the filter.
    static const float none = 0;
    return push(&none, 0, out, capacity);
}

sorvi::Result<std::size_t, std::string> Resampler::drain(float* out, std::size_t capacity) {
    auto* o = reinterpret_cast<std::uint8_t*>(out);
    // A null input tells swr_convert that the stream has ended, which releases the samples the
    // filter was holding back for later input.
    const int got = swr_convert(ctx_.get(), &o, clamp_count(capacity), nullptr, 0);
    if (got < 0) return sorvi::err(av_text(got));
    return static_cast<std::size_t>(got);
}

void mix_to_mono(const float* interleaved, std::size_t frames, std::size_t channels, float* out) {
    if (channels == 1) {
        std::copy(interleaved, interleaved + frames, out);
        return;
    }
    // channels must be at least 1. A stereo frame of 0.5 and -0.1 gives 0.5 × 0.4 = 0.2.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = interleaved + f * channels;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
        out[f] = scale * sum;
    }
}

}  // namespace kestrowave::detail

/*
 * Maps each model variant to its fixed figures (name, token rate, decoder layer count, head size)
 * and turns a sample count into a token limit for that variant. The functions share no state. The
 * limit comes from chaining audio_seconds and tokens_per_second, while the two decoder sizes hang
 * on one test, is_base.
 */
#include "tarsel/engines/moonshine/variant.hpp"

#include <cmath>

namespace tarsel::moonshine {

std::string_view variant_name(MoonshineVariant variant) {
    switch (variant) {
        case MoonshineVariant::Tiny: return "Tiny";
        case MoonshineVariant::TinyAr: return "TinyAr";
        case MoonshineVariant::TinyZh: return "TinyZh";
        case MoonshineVariant::TinyJa: return "TinyJa";
        case MoonshineVariant::TinyKo: return "TinyKo";
        case MoonshineVariant::TinyUk: return "TinyUk";
        case MoonshineVariant::TinyVi: return "TinyVi";
        case MoonshineVariant::Base: return "Base";
        case MoonshineVariant::BaseEs: return "BaseEs";
    }
    return "Base";
}

float tokens_per_second(MoonshineVariant variant) {
    switch (variant) {
        case MoonshineVariant::Tiny: return 6.0f;
        case MoonshineVariant::TinyUk: return 8.0f;
        case MoonshineVariant::TinyAr:
        case MoonshineVariant::TinyZh:
        case MoonshineVariant::TinyJa:
        case MoonshineVariant::TinyKo:
        case MoonshineVariant::TinyVi: return 13.0f;
        case MoonshineVariant::Base:
        case MoonshineVariant::BaseEs: return 6.0f;
    }
    return 6.0f;
}

// Picks the layer count and the head size together, so a new variant with the larger decoder must
// be added here or it gets 6 and 36.
static bool is_base(MoonshineVariant variant) {
    return variant == MoonshineVariant::Base || variant == MoonshineVariant::BaseEs;
}

std::size_t decoder_layers(MoonshineVariant variant) { return is_base(variant) ? 8 : 6; }
std::size_t head_size(MoonshineVariant variant) { return is_base(variant) ? 52 : 36; }

float audio_seconds(std::size_t sample_count) {
    return static_cast<float>(sample_count) / static_cast<float>(kSampleRate);
}

std::size_t max_tokens(std::size_t sample_count, MoonshineVariant variant) {
    return static_cast<std::size_t>(std::ceil(audio_seconds(sample_count) * tokens_per_second(variant)));
}

}  // namespace tarsel::moonshine

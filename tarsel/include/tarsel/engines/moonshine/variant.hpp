#pragma once
// Moonshine model variants: each fixes the token rate and the decoder's cache geometry.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarsel {

enum class MoonshineVariant { Tiny, TinyAr, TinyZh, TinyJa, TinyKo, TinyUk, TinyVi, Base, BaseEs };

namespace moonshine {

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kAttentionHeads = 8;
inline constexpr std::int64_t kStartToken = 1;
inline constexpr std::int64_t kEndToken = 2;

// "Tiny", "TinyAr", ..., "BaseEs".
std::string_view variant_name(MoonshineVariant variant);
float tokens_per_second(MoonshineVariant variant);
std::size_t decoder_layers(MoonshineVariant variant);
std::size_t head_size(MoonshineVariant variant);

// Duration of `sample_count` samples at 16 kHz, as the engine computes it (32-bit float).
float audio_seconds(std::size_t sample_count);
// The token budget of one transcription: ceil(seconds x tokens per second).
std::size_t max_tokens(std::size_t sample_count, MoonshineVariant variant);

}  // namespace moonshine
}  // namespace tarsel

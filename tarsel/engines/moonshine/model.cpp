/*
 * Generates token ids from audio with an encoder and a decoder session. generate() runs the
 * encoder once, then calls the decoder one token at a time, feeding back the chosen token and the
 * attention caches from earlier steps. The constructor pairs the decoder's cache inputs with its
 * outputs in cache_slots_, and the local cache vector uses the same indices, so the two must stay
 * in step. Generation stops at the end token or at the caller's limit.
 */
#include "engines/moonshine/model.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "tarsel/greedy.hpp"
#include "tarsel/invariant.hpp"
#include "tarsel/text.hpp"

namespace tarsel::moonshine {
namespace {

sorvi::Result<Session, MoonshineError> open_session(const std::filesystem::path& file) {
    auto session = Session::open(file);
    if (!session) return sorvi::err(MoonshineError::ort(session.error().message));
    for (auto& input : session->inputs())
        sorvi::log::info(kModelTarget, "Model input: name={}, type={}", input.name, input.describe());
    return std::move(session.value());
}

}  // namespace

// Input names are read from the members, as the session parameters are already moved from; the
// sessions must therefore be declared before the name lists.
MoonshineModel::MoonshineModel(Session encoder, Session decoder, MoonshineTokenizer tokenizer,
                               MoonshineVariant variant)
    : encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      encoder_inputs_(encoder_.input_names()),
      decoder_inputs_(decoder_.input_names()),
      tokenizer_(std::move(tokenizer)),
      variant_(variant) {
    // Makes four slots per layer: decoder key, decoder value, encoder key, encoder value. The
    // first pairs "past_key_values.0.decoder.key" with "present.0.decoder.key".
    for (std::size_t layer = 0; layer < decoder_layers(variant); ++layer)
        for (const char* kind : {"decoder", "encoder"})
            for (const char* kv : {"key", "value"}) {
                CacheSlot slot;
                slot.past_name = fmt::format("past_key_values.{}.{}.{}", layer, kind, kv);
                slot.present_name = fmt::format("present.{}.{}.{}", layer, kind, kv);
                slot.cross_attention = std::string_view(kind) == "encoder";
                // The output is looked up once here rather than by name at each step; it stays
                // empty if the decoder has no such output.
                slot.present_at = decoder_.output_index(slot.present_name);
                if (slot.present_at) {
                    const ValueInfo& declared = decoder_.outputs()[*slot.present_at];
                    // Outputs declared as float tensors need no type check during generation.
                    slot.present_is_float =
                        declared.is_tensor() && declared.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
                }
                cache_slots_.push_back(std::move(slot));
            }
}

MoonshineModel::~MoonshineModel() {
    sorvi::log::debug(kModelTarget, "Dropping MoonshineModel ({})", variant_name(variant_));
}

// A null pointer in a successful result means loading was stopped. The token is polled between
// steps, so a session that is being opened is finished first.
sorvi::Result<std::unique_ptr<MoonshineModel>, MoonshineError> MoonshineModel::load(const std::filesystem::path& dir,
                                                                                    MoonshineVariant variant,
                                                                                    const std::stop_token& stop) {
    auto encoder_file = dir / "encoder_model.onnx";
    auto decoder_file = dir / "decoder_model_merged.onnx";
    std::error_code ec;
    // Both files are checked before either is opened, so a missing decoder is reported without the
    // cost of loading the encoder.
    if (!std::filesystem::exists(encoder_file, ec))
        return sorvi::err(MoonshineError::model_not_found(encoder_file.string()));
    if (!std::filesystem::exists(decoder_file, ec))
        return sorvi::err(MoonshineError::model_not_found(decoder_file.string()));

    if (stop.stop_requested()) return std::unique_ptr<MoonshineModel>();
    sorvi::log::info(kModelTarget, "Loading Moonshine encoder from {}...", encoder_file.string());
    auto encoder = open_session(encoder_file);
    if (!encoder) return sorvi::err(std::move(encoder.error()));
    if (stop.stop_requested()) return std::unique_ptr<MoonshineModel>();
    sorvi::log::info(kModelTarget, "Loading Moonshine decoder from {}...", decoder_file.string());
    auto decoder = open_session(decoder_file);
    if (!decoder) return sorvi::err(std::move(decoder.error()));
    if (stop.stop_requested()) return std::unique_ptr<MoonshineModel>();
    sorvi::log::debug(kModelTarget, "Encoder inputs: {}", debug_list(encoder->input_names()));
    sorvi::log::debug(kModelTarget, "Decoder inputs: {}", debug_list(decoder->input_names()));

    auto tokenizer = MoonshineTokenizer::load(dir / "tokenizer.json");
    if (!tokenizer) return sorvi::err(std::move(tokenizer.error()));
    return std::unique_ptr<MoonshineModel>(new MoonshineModel(std::move(encoder.value()), std::move(decoder.value()),
                                                              std::move(tokenizer.value()), variant));
}

SessionTiming MoonshineModel::session_timing() const {
    SessionTiming total;
    total += encoder_.timing();
    total += decoder_.timing();
    return total;
}

// Returns the start token followed by the generated ids, including the end token if reached. With
// max_length 3 and no end token the result has 4 ids; with 0 it has the start token alone.
sorvi::Result<std::vector<std::int64_t>, MoonshineError> MoonshineModel::generate(std::span<const float> samples,
                                                                                  std::size_t max_length) {
    const float seconds = audio_seconds(samples.size());
    // Both bounds are accepted: 0.1 s and 64 s pass.
    if (seconds < 0.1f || seconds > 64.0f) return sorvi::err(MoonshineError::audio_duration(seconds));

    const auto count = static_cast<std::int64_t>(samples.size());
    // All ones, since a single clip has no padding. The encoder and the decoder steps share this
    // buffer, so it must outlive the loop.
    const std::vector<std::int64_t> mask(samples.size(), 1);
    const std::span<const std::int64_t> mask_span(mask);

    sorvi::log::trace(kModelTarget, "Running encoder...");
    RunInputs encoder_inputs(2);
    encoder_inputs.view<float>("input_values", samples, {1, count});
    // Not every exported graph declares a mask, so it is passed just where the session has that
    // input.
    if (encoder_.has_input("attention_mask")) encoder_inputs.view("attention_mask", mask_span, {1, count});
    auto encoded = encoder_.run(encoder_inputs);
    if (!encoded) return sorvi::err(MoonshineError::ort(encoded.error().message));
    Ort::Value* hidden_out = encoded->find("last_hidden_state");
    if (!hidden_out) return sorvi::err(MoonshineError::output_not_found("last_hidden_state"));
    if (sorvi::log::enabled(sorvi::log::Level::Trace, kModelTarget)) {
        auto shape = tensor_shape(*hidden_out);
        if (!shape) return sorvi::err(MoonshineError::ort(shape.error().message));
        sorvi::log::trace(kModelTarget, "Encoder output shape: {}", format_shape(shape.value()));
    }
    // Taken out of the encoder's results because the decoder borrows it at each step.
    const Ort::Value hidden = std::move(*hidden_out);

    // Empty caches to start; the first run (use_cache = false) ignores them.
    const auto head = static_cast<std::int64_t>(head_size(variant_));
    std::vector<Ort::Value> cache;
    cache.reserve(cache_slots_.size());
    for (std::size_t i = 0; i < cache_slots_.size(); ++i) {
        // A first dimension of 0 makes the tensor hold no elements, yet gives each cache input a
        // value to bind.
        auto empty = zero_tensor_f32({0, static_cast<std::int64_t>(kAttentionHeads), 1, head});
        if (!empty) return sorvi::err(MoonshineError::ort(empty.error().message));
        cache.push_back(std::move(empty.value()));
    }

    const bool decoder_takes_mask = decoder_.has_input("encoder_attention_mask");
    const auto logits_at = decoder_.output_index("logits");
    std::vector<std::int64_t> tokens{kStartToken};
    std::int64_t current = kStartToken;
    bool use_cache = false;

    // Reused from step to step; the views below point at `current` and `use_cache` themselves.
    RunInputs inputs(4 + cache.size());
    for (std::size_t step = 1; step <= max_length; ++step) {
        inputs.clear();
        inputs.view<std::int64_t>("input_ids", std::span(&current, 1), {1, 1});
        inputs.borrow("encoder_hidden_states", hidden);
        inputs.view<bool>("use_cache_branch", std::span(&use_cache, 1), {1});
        if (decoder_takes_mask) inputs.view("encoder_attention_mask", mask_span, {1, count});
        // The name pointers refer to strings in cache_slots_, which is not modified during
        // generation.
        for (std::size_t i = 0; i < cache.size(); ++i) inputs.borrow(cache_slots_[i].past_name.c_str(), cache[i]);

        auto run = decoder_.run(inputs);
        if (!run) return sorvi::err(MoonshineError::ort(run.error().message));
        if (!logits_at) return sorvi::err(MoonshineError::output_not_found("logits"));
        auto logits = tensor_view<float>(run->at(*logits_at));
        if (!logits) return sorvi::err(MoonshineError::ort(logits.error().message));
        if (logits->rank() != 3)
            return sorvi::err(MoonshineError::shape(
                fmt::format("expected logits of 3 dimensions, got shape {}", format_shape(logits->shape()))));

        // Logits without elements count as the end token, so generation finishes instead of
        // searching an empty row.
        std::int64_t next = kEndToken;
        if (logits->size() > 0) {
            // The scores at the last position choose the next token; with shape [1, 1, classes]
            // that is position 0.
            const std::int64_t last = logits->dim(1) - 1;
            auto row = logits->run({0, last, 0}, static_cast<std::size_t>(logits->dim(2)));
            next = static_cast<std::int64_t>(*best_index(row));
        }
        tokens.push_back(next);
        if (next == kEndToken) {
            sorvi::log::trace(kModelTarget, "EOS token reached at position {}", step);
            break;
        }

        for (std::size_t i = 0; i < cache.size(); ++i) {
            // use_cache still describes the run that just ended, so false identifies the first
            // run, whose cross-attention output is kept.
            const CacheSlot& slot = cache_slots_[i];
            // The cross-attention cache comes from the first run only.
            if (slot.cross_attention && use_cache) continue;
            // A slot without a matching output keeps its current tensor.
            if (!slot.present_at) continue;
            Ort::Value& present = run->at(*slot.present_at);
            if (!slot.present_is_float) {
                auto checked = tensor_view<float>(present);
                if (!checked) return sorvi::err(MoonshineError::ort(checked.error().message));
            }
            // Replaces the tensor this run borrowed, which is possible because the run is over and
            // the inputs are bound anew at the next step.
            cache[i] = std::move(present);
        }
        // Changed after the run, as the input views read these two variables directly. From here
        // on the decoder sees just the newest token and relies on the cache for the earlier ones.
        current = next;
        use_cache = true;
    }
    sorvi::log::trace(kModelTarget, "Generated {} tokens", tokens.size());
    return tokens;
}

}  // namespace tarsel::moonshine

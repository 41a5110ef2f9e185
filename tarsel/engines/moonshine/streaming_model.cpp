/*
 * Transcribes a recording by passing it through five ONNX Runtime sessions. generate feeds the
 * audio in chunks to the frontend, which adds feature rows; encode turns those into memory rows
 * with the encoder and the adapter; compute_cross_kv derives the cross-attention keys and values
 * from the memory; decode then picks tokens one by one. What passes between the stages lives in a
 * State made for the call, so no recording affects the next. Tensor sizes are checked against the
 * config before values are copied out.
 */
#include "tarsel/engines/moonshine/streaming_model.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "tarsel/greedy.hpp"
#include "tarsel/text.hpp"

namespace tarsel {
namespace {

constexpr const char* kStreamingModelLogTarget = "tarsel::engines::moonshine::streaming_model";
// Length of the sample buffer that the frontend takes in and hands back with each chunk.
constexpr std::size_t kSampleBufferValues = 79;
// Last dimension of both convolution buffers. StreamingConfig::load bounds their sizes with the
// same factor of 4, so the two must change together.
constexpr std::size_t kConvolutionTaps = 4;
// The encoder sees this many frames of left context per decoder layer.
constexpr std::size_t kLeftContextPerLayer = 16;
constexpr float kSampleRate = 16000.0f;

// a * b, or nothing when it overflows.
std::optional<std::size_t> product(std::size_t a, std::size_t b) {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

std::int64_t as_dim(std::size_t value) { return static_cast<std::int64_t>(value); }

// Turns a missing output or a wrong element type into a MoonshineError. Callers read the returned
// view while the run's outputs are still in scope and copy what has to last.
sorvi::Result<TensorView<float>, MoonshineError> float_output(RunOutputs& outputs, const char* name) {
    Ort::Value* value = outputs.find(name);
    if (!value) return sorvi::err(MoonshineError::output_not_found(name));
    auto view = tensor_view<float>(*value);
    if (!view) return sorvi::err(MoonshineError::ort(view.error().message));
    return std::move(view.value());
}

sorvi::Result<std::int64_t, MoonshineError> first_int64(RunOutputs& outputs, const char* name) {
    Ort::Value* value = outputs.find(name);
    if (!value) return sorvi::err(MoonshineError::output_not_found(name));
    auto view = tensor_view<std::int64_t>(*value);
    if (!view) return sorvi::err(MoonshineError::ort(view.error().message));
    // The element count is checked because a tensor with a zero dimension has no first value to
    // read.
    if (view->size() == 0) return sorvi::err(MoonshineError::shape(fmt::format("{} is empty", name)));
    return (*view)[0];
}

MoonshineError too_small(const char* name, const Shape& shape, std::size_t needed) {
    return MoonshineError::shape(
        fmt::format("{} of shape {} holds fewer than {} values", name, format_shape(shape), needed));
}

}  // namespace

// Everything one recording needs; created fresh by every generate call.
struct MoonshineStreamingModel::State {
    // Has its full length from the start, since the whole buffer is an input even on the first
    // chunk.
    std::vector<float> sample_buffer = std::vector<float>(kSampleBufferValues, 0.0f);
    // Handed to the frontend and replaced by its sample_len_out after each chunk; nothing here
    // interprets it.
    std::int64_t sample_len = 0;
    // Both convolution buffers are empty until generate sizes them from the config, which must
    // happen before the first frontend run.
    std::vector<float> conv1;
    std::vector<float> conv2;
    std::int64_t frame_count = 0;
    std::vector<float> features;  // rows of encoder_dim
    // Number of rows in features, so features holds total_frames * encoder_dim values.
    std::size_t total_frames = 0;
    // Frames before this index already have their memory rows; encode adds rows from here on.
    std::size_t encoded_frames = 0;
    std::vector<float> memory;  // rows of decoder_dim
    // Number of rows in memory; it grows by one for each newly encoded frame.
    std::size_t memory_len = 0;
    // Position of the next memory row, given to the adapter so that rows from a later encode would
    // continue the numbering.
    std::int64_t pos_offset = 0;
    std::vector<float> k_cross;
    std::vector<float> v_cross;
    std::size_t cross_len = 0;
    // False while k_cross and v_cross do not match the current memory. encode clears it and
    // compute_cross_kv sets it.
    bool cross_valid = false;
    // Self-attention keys, flattened from [depth, 1, nheads, self_len, head_dim]; v_self has the
    // same layout. Both are replaced after each decoder step.
    std::vector<float> k_self;
    std::vector<float> v_self;
    std::size_t self_len = 0;
};

MoonshineStreamingModel::MoonshineStreamingModel(StreamingConfig config, Session frontend, Session encoder,
                                                 Session adapter, Session cross_kv, Session decoder_kv,
                                                 BinTokenizer tokenizer)
    : config_(config),
      frontend_(std::move(frontend)),
      encoder_(std::move(encoder)),
      adapter_(std::move(adapter)),
      cross_kv_(std::move(cross_kv)),
      decoder_kv_(std::move(decoder_kv)),
      tokenizer_(std::move(tokenizer)) {}

MoonshineStreamingModel::~MoonshineStreamingModel() = default;

// Prefers the .ort file and falls back to .onnx; only when neither exists is the model reported as
// not found.
sorvi::Result<Session, MoonshineError> MoonshineStreamingModel::load_session(const std::filesystem::path& dir,
                                                                             std::string_view name, int threads) {
    std::error_code ec;
    auto file = dir / (std::string(name) + ".ort");
    if (!std::filesystem::exists(file, ec)) file = dir / (std::string(name) + ".onnx");
    if (!std::filesystem::exists(file, ec))
        return sorvi::err(MoonshineError::model_not_found(
            fmt::format("{}.ort or {}.onnx not found in {}", name, name, dir.string())));
    sorvi::log::info(kStreamingModelLogTarget, "Loading session '{}' from {} (threads={})", name, file.string(), threads);
    SessionSettings settings;
    settings.execution = ORT_SEQUENTIAL;  // ONNX Runtime's default mode
    // Zero and negative counts both become 0, ONNX Runtime's value for choosing the thread count
    // itself.
    settings.intra_op_threads = threads > 0 ? threads : 0;
    settings.cpu_provider = true;
    auto session = Session::open(file, settings);
    if (!session) return sorvi::err(MoonshineError::ort(session.error().message));
    return std::move(session.value());
}

sorvi::Result<std::unique_ptr<MoonshineStreamingModel>, MoonshineError> MoonshineStreamingModel::load(
    const std::filesystem::path& dir, const std::stop_token& stop) {
    auto config = StreamingConfig::load(dir);
    if (!config) return sorvi::err(std::move(config.error()));
    std::vector<Session> sessions;
    // The order matters: the sessions are handed to the constructor by index, so a name moved here
    // would put a session in the wrong role.
    for (const char* name : {"frontend", "encoder", "adapter", "cross_kv", "decoder_kv"}) {
        // An opening already under way is not interrupted; the stop takes effect before the next
        // one. The null pointer counts as a success value, which callers must test for separately.
        if (stop.stop_requested()) return std::unique_ptr<MoonshineStreamingModel>();
        auto session = load_session(dir, name, 0);
        if (!session) return sorvi::err(std::move(session.error()));
        sessions.push_back(std::move(session.value()));
    }
    // Catches a stop that arrived while the last session was opening, before the tokenizer is
    // read.
    if (stop.stop_requested()) return std::unique_ptr<MoonshineStreamingModel>();
    auto tokenizer = BinTokenizer::load(dir);
    if (!tokenizer) return sorvi::err(std::move(tokenizer.error()));
    sorvi::log::info(kStreamingModelLogTarget, "Loaded streaming model from {}", dir.string());
    return std::unique_ptr<MoonshineStreamingModel>(new MoonshineStreamingModel(
        config.value(), std::move(sessions[0]), std::move(sessions[1]), std::move(sessions[2]), std::move(sessions[3]),
        std::move(sessions[4]), std::move(tokenizer.value())));
}

StreamingTiming MoonshineStreamingModel::session_timing() const {
    return {frontend_.timing(), encoder_.timing(), adapter_.timing(), cross_kv_.timing(), decoder_kv_.timing()};
}

// Runs the stages in their required order and returns token ids without the start or end id. An
// error in a stage ends the call, and the State is dropped with whatever was half done.
sorvi::Result<std::vector<std::int64_t>, MoonshineError> MoonshineStreamingModel::generate(
    std::span<const float> samples, float tokens_per_second) {
    State state;
    // The frontend reads these buffers on the first chunk too, so they begin as zeros at full
    // size.
    state.conv1.assign(config_.d_model_frontend * kConvolutionTaps, 0.0f);
    state.conv2.assign(config_.c1 * kConvolutionTaps, 0.0f);

    // The last chunk may be shorter: it takes whatever samples are left. Empty input skips the
    // loop.
    for (std::size_t offset = 0; offset < samples.size(); offset += kChunkSamples) {
        auto ran = run_frontend(state, samples.subspan(offset, std::min(kChunkSamples, samples.size() - offset)));
        if (!ran) return sorvi::err(std::move(ran.error()));
    }
    // Encoding waits until all the audio has gone through the frontend, so the encoder sees the
    // whole recording in one window.
    if (state.total_frames > 0 && state.encoded_frames < state.total_frames) {
        auto encoded = encode(state);
        if (!encoded) return sorvi::err(std::move(encoded.error()));
    }
    // Empty audio, or audio too short to give a frame, is an empty result; compute_cross_kv would
    // treat the empty memory as an error.
    if (state.memory_len == 0) return std::vector<std::int64_t>{};
    auto cross = compute_cross_kv(state);
    if (!cross) return sorvi::err(std::move(cross.error()));

    const float seconds = static_cast<float>(samples.size()) / kSampleRate;
    // Rounded up so that a fraction still earns a token: 40000 samples are 2.5 seconds, and at 6.5
    // tokens per second 16.25 becomes 17. The config's max_seq_len can lower this further.
    const auto budget = static_cast<std::size_t>(std::ceil(seconds * tokens_per_second));
    const std::size_t max_tokens = std::min(budget, config_.max_seq_len);
    sorvi::log::debug(kStreamingModelLogTarget, "generate: {}s audio, memory_len={}, max_tokens={}", plain_decimal(seconds),
                      state.memory_len, max_tokens);
    // decode adds a token before it compares with the limit, so a limit of 0 would still give one
    // token.
    if (max_tokens == 0) return std::vector<std::int64_t>{};
    auto tokens = decode(state, max_tokens);
    if (!tokens) return sorvi::err(std::move(tokens.error()));
    sorvi::log::trace(kStreamingModelLogTarget, "Generated {} tokens", tokens->size());
    return tokens;
}

// Runs one chunk, appends the feature rows it gives and stores the carry-over that the next chunk
// needs. Chunks must therefore come in recording order, each with the same State.
sorvi::Result<void, MoonshineError> MoonshineStreamingModel::run_frontend(State& state, std::span<const float> chunk) {
    const std::int64_t n = as_dim(chunk.size());
    RunInputs inputs(6);
    inputs.view<float>("audio_chunk", chunk, {1, n});
    inputs.view<float>("sample_buffer", state.sample_buffer, {1, as_dim(kSampleBufferValues)});
    inputs.view<std::int64_t>("sample_len", std::span(&state.sample_len, 1), {1});
    inputs.view<float>("conv1_buffer", state.conv1, {1, as_dim(config_.d_model_frontend), as_dim(kConvolutionTaps)});
    inputs.view<float>("conv2_buffer", state.conv2, {1, as_dim(config_.c1), as_dim(kConvolutionTaps)});
    inputs.view<std::int64_t>("frame_count", std::span(&state.frame_count, 1), {1});
    auto run = frontend_.run(inputs);
    if (!run) return sorvi::err(MoonshineError::ort(run.error().message));

    auto features = float_output(*run, "features");
    if (!features) return sorvi::err(std::move(features.error()));
    if (features->rank() < 2)
        return sorvi::err(MoonshineError::shape(
            fmt::format("features of shape {} have fewer than two dimensions", format_shape(features->shape()))));
    // Zero new frames is normal, as a chunk may only fill the buffers. The row checks are then
    // skipped, but the carry-over below is still stored.
    const auto new_frames = static_cast<std::size_t>(features->dim(1));
    if (new_frames > 0) {
        // Frames are rows of encoder_dim: the encoder is fed [1, frames, encoder_dim].
        if (features->rank() != 3 || static_cast<std::size_t>(features->dim(2)) != config_.encoder_dim)
            return sorvi::err(
                MoonshineError::shape(fmt::format("features of shape {} do not hold rows of encoder_dim {}",
                                                  format_shape(features->shape()), config_.encoder_dim)));
        // Only whole rows of encoder_dim may be appended, because encode finds a frame by
        // multiplying its index by that width.
        const std::size_t needed = new_frames * config_.encoder_dim;
        if (features->size() < needed) return sorvi::err(too_small("features", features->shape(), needed));
        auto values = features->values().first(needed);
        state.features.insert(state.features.end(), values.begin(), values.end());
        state.total_frames += new_frames;
    }

    auto buffer = float_output(*run, "sample_buffer_out");
    if (!buffer) return sorvi::err(std::move(buffer.error()));
    if (buffer->size() < kSampleBufferValues)
        return sorvi::err(too_small("sample_buffer_out", buffer->shape(), kSampleBufferValues));
    // All the carry-over outputs are fetched before any is stored, so a missing one cannot leave
    // old and new buffers mixed.
    auto sample_len = first_int64(*run, "sample_len_out");
    if (!sample_len) return sorvi::err(std::move(sample_len.error()));
    auto conv1 = float_output(*run, "conv1_buffer_out");
    if (!conv1) return sorvi::err(std::move(conv1.error()));
    auto conv2 = float_output(*run, "conv2_buffer_out");
    if (!conv2) return sorvi::err(std::move(conv2.error()));
    auto frame_count = first_int64(*run, "frame_count_out");
    if (!frame_count) return sorvi::err(std::move(frame_count.error()));

    // Keeps the target's length, because the input shapes are built from the config: extra values
    // are cut off and a short output is padded with zeros. Six values into a buffer of eight leave
    // the last two at 0.
    auto copy_prefix = [](std::span<const float> from, std::vector<float>& to) {
        const std::size_t n = std::min(from.size(), to.size());
        std::copy_n(from.begin(), n, to.begin());
        std::fill(to.begin() + static_cast<std::ptrdiff_t>(n), to.end(), 0.0f);
    };
    std::copy_n(buffer->values().begin(), kSampleBufferValues, state.sample_buffer.begin());
    state.sample_len = sample_len.value();
    copy_prefix(conv1->values(), state.conv1);
    copy_prefix(conv2->values(), state.conv2);
    state.frame_count = frame_count.value();
    return {};
}

// Encodes the frames that have no memory row yet, with some earlier frames as left context, and
// appends one memory row for each. The counters move only after both sessions have succeeded.
sorvi::Result<void, MoonshineError> MoonshineStreamingModel::encode(State& state) {
    const std::size_t width = config_.encoder_dim;
    // A complete recording: every frame is stable.
    const std::size_t stable = state.total_frames;
    const std::size_t fresh = stable - state.encoded_frames;
    const std::size_t context = kLeftContextPerLayer * config_.depth;
    // The comparison avoids an unsigned wrap near the start. With depth 6 the context is 96
    // frames: 200 encoded frames start the window at 104, while 50 start it at 0. On generate's
    // single call nothing is encoded yet, so the window covers everything.
    const std::size_t window_start = state.encoded_frames > context ? state.encoded_frames - context : 0;
    const std::size_t window_size = stable - window_start;
    sorvi::log::trace(kStreamingModelLogTarget, "encode: total={}, stable={}, new={}, window_start={}, window_size={}",
                      state.total_frames, stable, fresh, window_start, window_size);

    RunInputs encoder_inputs(1);
    encoder_inputs.view<float>(
        "features", std::span<const float>(state.features).subspan(window_start * width, window_size * width),
        {1, as_dim(window_size), as_dim(width)});
    auto encoder_run = encoder_.run(encoder_inputs);
    if (!encoder_run) return sorvi::err(MoonshineError::ort(encoder_run.error().message));
    auto encoded = float_output(*encoder_run, "encoded");
    if (!encoded) return sorvi::err(std::move(encoded.error()));
    if (encoded->rank() < 2)
        return sorvi::err(MoonshineError::shape(
            fmt::format("encoded of shape {} has fewer than two dimensions", format_shape(encoded->shape()))));
    // Rows of context at the front of the output, which already have their memory. With 200 frames
    // encoded and a window starting at 104, the new rows begin at 96.
    const std::size_t offset = state.encoded_frames - window_start;
    const auto out_frames = static_cast<std::size_t>(encoded->dim(1));
    // The encoder must return a row for each frame up to the last new one; with fewer, the slice
    // for the adapter would run past the output.
    if (offset + fresh > out_frames)
        return sorvi::err(MoonshineError::invalid_state(
            fmt::format("Encoder window misaligned: start={}, new_frames={}, total={}", offset, fresh, out_frames)));
    if (encoded->rank() != 3 || static_cast<std::size_t>(encoded->dim(2)) != width)
        return sorvi::err(MoonshineError::shape(fmt::format("encoded of shape {} does not hold rows of encoder_dim {}",
                                                            format_shape(encoded->shape()), width)));
    if (encoded->size() < (offset + fresh) * width)
        return sorvi::err(too_small("encoded", encoded->shape(), (offset + fresh) * width));

    RunInputs adapter_inputs(2);
    // The context has done its work in the encoder. Passing it on would add memory rows for the
    // same frames twice.
    adapter_inputs.view<float>("encoded", encoded->values().subspan(offset * width, fresh * width),
                               {1, as_dim(fresh), as_dim(width)});
    adapter_inputs.view<std::int64_t>("pos_offset", std::span(&state.pos_offset, 1), {1});
    auto adapter_run = adapter_.run(adapter_inputs);
    if (!adapter_run) return sorvi::err(MoonshineError::ort(adapter_run.error().message));
    auto memory = float_output(*adapter_run, "memory");
    if (!memory) return sorvi::err(std::move(memory.error()));
    // The adapter changes the row width from encoder_dim to decoder_dim but keeps one row per
    // frame.
    const std::size_t needed = fresh * config_.decoder_dim;
    if (memory->size() < needed) return sorvi::err(too_small("memory", memory->shape(), needed));
    auto values = memory->values().first(needed);
    state.memory.insert(state.memory.end(), values.begin(), values.end());
    state.memory_len += fresh;
    // The memory has grown, so keys and values computed from the shorter one no longer cover it.
    state.cross_valid = false;
    sorvi::log::trace(kStreamingModelLogTarget, "encode: cross KV invalidated, memory_len={}", state.memory_len);
    state.encoded_frames = stable;
    state.pos_offset += as_dim(fresh);
    return {};
}

// Computes the keys and values for the whole memory, replacing any earlier ones. It needs at least
// one memory row and marks the result valid only once both tensors are stored.
sorvi::Result<void, MoonshineError> MoonshineStreamingModel::compute_cross_kv(State& state) {
    if (state.memory_len == 0)
        return sorvi::err(MoonshineError::invalid_state("Memory is empty, cannot compute cross K/V"));
    RunInputs inputs(1);
    inputs.view<float>("memory", state.memory, {1, as_dim(state.memory_len), as_dim(config_.decoder_dim)});
    auto run = cross_kv_.run(inputs);
    if (!run) return sorvi::err(MoonshineError::ort(run.error().message));
    auto keys = float_output(*run, "k_cross");
    if (!keys) return sorvi::err(std::move(keys.error()));
    auto values = float_output(*run, "v_cross");
    if (!values) return sorvi::err(std::move(values.error()));
    // The layout is [depth, 1, nheads, length, head_dim]; the rank has to be known before
    // dimension 3 is read as the length.
    if (keys->rank() != 5)
        return sorvi::err(
            MoonshineError::invalid_state(fmt::format("Expected 5D cross KV tensor, got {}D", keys->rank())));
    const auto cross_len = static_cast<std::size_t>(keys->dim(3));
    // The config check keeps the first three factors within 2^28, but the length comes from the
    // model's output, so this last multiplication is checked. Depth 6, 8 heads and head_dim 64
    // give 3072 values per position, or 307200 for a length of 100.
    const auto needed = product(config_.depth * config_.nheads * config_.head_dim, cross_len);
    if (!needed || keys->size() < *needed) return sorvi::err(too_small("k_cross", keys->shape(), needed.value_or(0)));
    if (values->size() < *needed) return sorvi::err(too_small("v_cross", values->shape(), *needed));
    // Copied because the run's outputs end with this function, while the decoder reads these
    // values at every step.
    state.k_cross.assign(keys->values().begin(), keys->values().begin() + static_cast<std::ptrdiff_t>(*needed));
    state.v_cross.assign(values->values().begin(), values->values().begin() + static_cast<std::ptrdiff_t>(*needed));
    state.cross_len = cross_len;
    state.cross_valid = true;
    sorvi::log::trace(kStreamingModelLogTarget, "compute_cross_kv: cross_len={}", cross_len);
    return {};
}

// Picks one token per step and feeds it back as the next input, until the end id appears or
// max_tokens have been collected. max_tokens must be at least 1.
sorvi::Result<std::vector<std::int64_t>, MoonshineError> MoonshineStreamingModel::decode(State& state,
                                                                                         std::size_t max_tokens) {
    const std::size_t per_position = config_.depth * config_.nheads * config_.head_dim;
    const auto cache_shape = [&](std::size_t length) {
        return Shape{as_dim(config_.depth), 1, as_dim(config_.nheads), as_dim(length), as_dim(config_.head_dim)};
    };
    std::vector<std::int64_t> result;
    std::int64_t token = config_.bos_id;
    RunInputs inputs(5);
    for (std::size_t step = 0;; ++step) {
        // generate has already filled the cross cache, so this normally does nothing; it covers a
        // State whose memory changed since.
        if (!state.cross_valid) {
            auto cross = compute_cross_kv(state);
            if (!cross) return sorvi::err(std::move(cross.error()));
        }
        // At the first step the length is 0 and both caches are empty. Later they already have
        // this size from the previous step's assign.
        state.k_self.resize(per_position * state.self_len, 0.0f);
        state.v_self.resize(per_position * state.self_len, 0.0f);

        // The views are rebuilt at each step because the assigns below can move the cache storage
        // and the length in the shapes changes.
        inputs.clear();
        // Just the newest token goes in; what came before reaches the decoder through the
        // self-attention cache.
        inputs.view<std::int64_t>("token", std::span(&token, 1), {1, 1});
        inputs.view<float>("k_self", state.k_self, cache_shape(state.self_len));
        inputs.view<float>("v_self", state.v_self, cache_shape(state.self_len));
        // Despite their prefix, these are the decoder's input names for the cross-attention cache.
        inputs.view<float>("out_k_cross", state.k_cross, cache_shape(state.cross_len));
        inputs.view<float>("out_v_cross", state.v_cross, cache_shape(state.cross_len));
        auto run = decoder_kv_.run(inputs);
        if (!run) return sorvi::err(MoonshineError::ort(run.error().message));

        auto keys = float_output(*run, "out_k_self");
        if (!keys) return sorvi::err(std::move(keys.error()));
        auto values = float_output(*run, "out_v_self");
        if (!values) return sorvi::err(std::move(values.error()));
        if (keys->rank() < 4)
            return sorvi::err(MoonshineError::shape(
                fmt::format("out_k_self of shape {} has fewer than four dimensions", format_shape(keys->shape()))));
        // The new length is read from the output, not assumed to be one more than before, so the
        // shapes of the next step match what was stored.
        const auto self_len = static_cast<std::size_t>(keys->dim(3));
        const auto needed = product(per_position, self_len);
        if (!needed || keys->size() < *needed)
            return sorvi::err(too_small("out_k_self", keys->shape(), needed.value_or(0)));
        if (values->size() < *needed) return sorvi::err(too_small("out_v_self", values->shape(), *needed));
        // The decoder returns the full cache, so it replaces the old one and is not appended to
        // it.
        state.k_self.assign(keys->values().begin(), keys->values().begin() + static_cast<std::ptrdiff_t>(*needed));
        state.v_self.assign(values->values().begin(), values->values().begin() + static_cast<std::ptrdiff_t>(*needed));
        state.self_len = self_len;

        auto logits = float_output(*run, "logits");
        if (!logits) return sorvi::err(std::move(logits.error()));
        if (logits->size() < config_.vocab_size)
            return sorvi::err(too_small("logits", logits->shape(), config_.vocab_size));
        // Scores past vocab_size, if the tensor has more, are left out of the choice.
        const auto next = static_cast<std::int64_t>(first_best_index(logits->values().first(config_.vocab_size)));
        // The end id is not added to the result, and neither is the start id, which serves only as
        // the first input.
        if (next == config_.eos_id) {
            sorvi::log::trace(kStreamingModelLogTarget, "EOS reached at step {}", step);
            break;
        }
        result.push_back(next);
        // Tested after the push, so the token that reaches the limit is kept: with a limit of 3
        // the loop ends right after the third.
        if (result.size() >= max_tokens) break;
        token = next;
    }
    return result;
}

}  // namespace tarsel

/*
 * Opens three ONNX sessions and a vocabulary from one directory, then turns audio samples into
 * text with them. transcribe runs the preprocessor, feeds its features to the encoder and reorders
 * the encoder output into one row per frame. decode then walks those rows, picks the
 * highest-scoring token at each step and feeds the token and the decoder state into the next step.
 * Expected failures travel back as ParakeetError, while broken internal assumptions go through
 * ensure.
 */
#include "engines/parakeet/model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "format/utf8.hpp"
#include "log/log.hpp"
#include "tarsel/file.hpp"
#include "tarsel/greedy.hpp"
#include "tarsel/invariant.hpp"

namespace tarsel::parakeet {
namespace {

// The stem only labels the log lines. Logging each declared input shows at load time what names
// and types the model expects.
sorvi::Result<Session, ParakeetError> open_session(const std::filesystem::path& file, std::string_view stem) {
    auto session = Session::open(file);
    if (!session) return sorvi::err(ParakeetError::ort(session.error().message));
    for (auto& input : session->inputs())
        sorvi::log::info(kLogTarget, "Model '{}' input: name={}, type={}", stem, input.name, input.describe());
    return std::move(session.value());
}

sorvi::Result<Session, ParakeetError> open_quantizable(const std::filesystem::path& dir, std::string_view stem) {
    auto file = prefer_quantized(dir, stem);
    if (file.quantized)
        sorvi::log::info(kLogTarget, "Loading quantized model from {}...", file.path.string());
    else
        sorvi::log::info(kLogTarget, "Quantized model not found, loading regular model from {}...", file.path.string());
    return open_session(file.path, stem);
}

sorvi::Result<Vocabulary, ParakeetError> load_vocabulary(const std::filesystem::path& file) {
    auto bytes = read_file_bytes(file);
    if (!bytes) return sorvi::err(ParakeetError::io(bytes.error()));
    // Checked before parsing because clean_text matches in UTF mode and would return its input
    // uncleaned if a token held invalid bytes.
    if (!sorvi::format::is_valid_utf8(bytes.value()))
        return sorvi::err(ParakeetError::io("stream did not contain valid UTF-8"));
    auto vocab = parse_vocabulary(bytes.value());
    if (!vocab) return sorvi::err(ParakeetError::io(vocab.error()));
    // decode cannot work without a blank: it is the first target fed to the decoder and the answer
    // that moves on to the next frame.
    if (!vocab->blank_idx) return sorvi::err(ParakeetError::io("Missing <blk> token in vocabulary"));
    return std::move(vocab.value());
}

// One decoder state input as declared: [layers, batch, size]; the batch becomes 1.
sorvi::Result<Shape, ParakeetError> state_shape(const Session& session, const char* name) {
    const ValueInfo* input = session.find_input(name);
    if (!input) return sorvi::err(ParakeetError::input_not_found(name));
    if (!input->is_tensor()) return sorvi::err(ParakeetError::tensor_shape(name));
    // Sizes 0 and 2 are read below, so a shorter shape has to stop here.
    ensure(input->dims.size() >= 3, "decoder state {} declares {} dimensions, expected at least 3", name,
           input->dims.size());
    // A symbolic layer count or state size leaves nothing to build the initial state from.
    if (input->dims[0] < 0 || input->dims[2] < 0) return sorvi::err(ParakeetError::tensor_shape(name));
    // A symbolic batch is accepted because it is replaced: [2, -1, 640] becomes {2, 1, 640}.
    return Shape{input->dims[0], 1, input->dims[2]};
}

}  // namespace

ParakeetModel::ParakeetModel(Session encoder, Session decoder_joint, Session preprocessor,
                             std::vector<std::string> vocab, std::size_t blank_idx)
    : encoder_(std::move(encoder)),
      decoder_joint_(std::move(decoder_joint)),
      preprocessor_(std::move(preprocessor)),
      vocab_(std::move(vocab)),
      blank_idx_(blank_idx) {}

ParakeetModel::~ParakeetModel() {
    sorvi::log::debug(kLogTarget, "Dropping ParakeetModel with {} vocab tokens", vocab_.size());
}

// Has three outcomes: an error, a null pointer when a stop was requested, or a complete model.
// Sessions are held in locals until the end, so an early return releases those already opened.
sorvi::Result<std::unique_ptr<ParakeetModel>, ParakeetError> ParakeetModel::load(const std::filesystem::path& dir,
                                                                                    const std::stop_token& stop) {
    if (stop.stop_requested()) return std::unique_ptr<ParakeetModel>();
    auto encoder = open_quantizable(dir, "encoder-model");
    if (!encoder) return sorvi::err(std::move(encoder.error()));
    if (stop.stop_requested()) return std::unique_ptr<ParakeetModel>();
    auto decoder_joint = open_quantizable(dir, "decoder_joint-model");
    if (!decoder_joint) return sorvi::err(std::move(decoder_joint.error()));
    if (stop.stop_requested()) return std::unique_ptr<ParakeetModel>();
    // Opened by its fixed name, without looking for a quantized file. No stop check follows, so a
    // stop requested from here on no longer ends the load.
    auto preprocessor_file = dir / "nemo128.onnx";
    sorvi::log::info(kLogTarget, "Loading model from {}...", preprocessor_file.string());
    auto preprocessor = open_session(preprocessor_file, "nemo128");
    if (!preprocessor) return sorvi::err(std::move(preprocessor.error()));

    auto vocab = load_vocabulary(dir / "vocab.txt");
    if (!vocab) return sorvi::err(std::move(vocab.error()));
    // Can be dereferenced without a check since load_vocabulary has already refused a vocabulary
    // with no blank.
    std::size_t blank = *vocab->blank_idx;
    sorvi::log::info(kLogTarget, "Loaded vocabulary with {} tokens, blank_idx={}", vocab->tokens.size(), blank);
    // Uses new because the constructor is private and std::make_unique could not call it.
    return std::unique_ptr<ParakeetModel>(new ParakeetModel(std::move(encoder.value()), std::move(decoder_joint.value()),
                                                            std::move(preprocessor.value()),
                                                            std::move(vocab->tokens), blank));
}

SessionTiming ParakeetModel::session_timing() const {
    SessionTiming total;
    total += preprocessor_.timing();
    total += encoder_.timing();
    total += decoder_joint_.timing();
    return total;
}

// Treats all samples as a single batch item and returns at most one utterance.
sorvi::Result<std::vector<DecodedUtterance>, ParakeetError> ParakeetModel::transcribe(std::span<const float> samples) {
    const auto count = static_cast<std::int64_t>(samples.size());

    sorvi::log::trace(kLogTarget, "Running preprocessor inference...");
    RunInputs pre_inputs(2);
    pre_inputs.view<float>("waveforms", samples, {1, count});
    // The span points at the local count, which has to stay alive until the preprocessor has run;
    // a temporary would leave it dangling.
    pre_inputs.view<std::int64_t>("waveforms_lens", std::span(&count, 1), {1});
    auto pre = preprocessor_.run(pre_inputs);
    if (!pre) return sorvi::err(ParakeetError::ort(pre.error().message));
    Ort::Value* features = pre->find("features");
    if (!features) return sorvi::err(ParakeetError::output_not_found("features"));
    Ort::Value* features_lens = pre->find("features_lens");
    if (!features_lens) return sorvi::err(ParakeetError::output_not_found("features_lens"));

    sorvi::log::trace(kLogTarget, "Running encoder inference...");
    RunInputs enc_inputs(2);
    // These tensors belong to the preprocessor result, so pre must stay in scope until the encoder
    // has run.
    enc_inputs.borrow("audio_signal", *features);
    enc_inputs.borrow("length", *features_lens);
    auto enc = encoder_.run(enc_inputs);
    if (!enc) return sorvi::err(ParakeetError::ort(enc.error().message));
    Ort::Value* encoded = enc->find("outputs");
    if (!encoded) return sorvi::err(ParakeetError::output_not_found("outputs"));
    Ort::Value* encoded_lengths = enc->find("encoded_lengths");
    if (!encoded_lengths) return sorvi::err(ParakeetError::output_not_found("encoded_lengths"));

    auto encoded_view = tensor_view<float>(*encoded);
    if (!encoded_view) return sorvi::err(ParakeetError::ort(encoded_view.error().message));
    // Dimensions 0, 1 and 2 are read below, so the rank is settled first.
    if (encoded_view->rank() != 3)
        return sorvi::err(ParakeetError::shape(fmt::format("expected an encoder output of 3 dimensions, got shape {}",
                                                           format_shape(encoded_view->shape()))));
    auto lengths = tensor_view<std::int64_t>(*encoded_lengths);
    if (!lengths) return sorvi::err(ParakeetError::ort(lengths.error().message));

    // [batch, D, T] to [T, D] for batch item 0, so each frame is one contiguous row.
    const TensorView<float>& out = encoded_view.value();
    std::vector<DecodedUtterance> results;
    // An empty batch is not an error here: the caller gets an empty list and decides what to
    // report.
    if (out.dim(0) == 0) return results;
    const std::int64_t dims = out.dim(1);
    const std::int64_t frames = out.dim(2);
    Tensor<float> by_frame({frames, dims});
    auto& data = by_frame.data();
    // Keeps the copy below within the source buffer. More values than needed are fine, as further
    // batch items would follow the first.
    ensure(out.size() >= static_cast<std::size_t>(dims * frames), "encoder output of shape {} is short",
           format_shape(out.shape()));
    const float* source = out.values().data();  // batch item 0 comes first
    // In tiles, so that neither side is walked with a long stride.
    constexpr std::int64_t kTile = 32;
    // With 2 dims and 3 frames, source a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2: d=1, t=0 reads
    // source[3] and writes data[1]. std::min cuts the last tile short, so 40 dims are covered as
    // 32 and then 8.
    for (std::int64_t d0 = 0; d0 < dims; d0 += kTile)
        for (std::int64_t t0 = 0; t0 < frames; t0 += kTile)
            for (std::int64_t d = d0; d < std::min(d0 + kTile, dims); ++d)
                for (std::int64_t t = t0; t < std::min(t0 + kTile, frames); ++t)
                    data[t * dims + d] = source[d * frames + t];

    sorvi::log::trace(kLogTarget, "Running decoder inference...");
    // The encoder's own length for item 0 bounds the decoding, so frames beyond it are left out.
    auto utterance = decode(by_frame.view(), lengths.value()[0]);
    if (!utterance) return sorvi::err(std::move(utterance.error()));
    results.push_back(std::move(utterance.value()));
    return results;
}

// Greedy transducer decoding. Each step runs the decoder on one frame, the last emitted token and
// the current state. A blank moves to the next frame, while a token is recorded and the same frame
// is tried again.
sorvi::Result<DecodedUtterance, ParakeetError> ParakeetModel::decode(const TensorView<float>& frames,
                                                                     std::int64_t length) {
    auto shape1 = state_shape(decoder_joint_, "input_states_1");
    if (!shape1) return sorvi::err(std::move(shape1.error()));
    auto shape2 = state_shape(decoder_joint_, "input_states_2");
    if (!shape2) return sorvi::err(std::move(shape2.error()));
    // Every utterance starts from zeroed states, so nothing carries over from an earlier call.
    auto initial1 = zero_tensor_f32(shape1.value());
    if (!initial1) return sorvi::err(ParakeetError::ort(initial1.error().message));
    auto initial2 = zero_tensor_f32(shape2.value());
    if (!initial2) return sorvi::err(ParakeetError::ort(initial2.error().message));
    Ort::Value state1 = std::move(initial1.value());
    Ort::Value state2 = std::move(initial2.value());

    // Looked up once instead of at every step. A missing output is reported only after a run
    // inside the loop, so with a length of zero it goes unnoticed and the result is an empty
    // utterance.
    const auto logits_at = decoder_joint_.output_index("outputs");
    const auto states1_at = decoder_joint_.output_index("output_states_1");
    const auto states2_at = decoder_joint_.output_index("output_states_2");

    const std::int64_t dims = frames.dim(1);
    const std::size_t vocab_size = vocab_.size();
    // No token has been emitted yet, so blank serves as the starting target.
    std::int32_t target = static_cast<std::int32_t>(blank_idx_);
    const std::int32_t target_length = 1;
    std::vector<std::size_t> ids;
    std::vector<std::int64_t> emitted_frames;

    // Read once so that the shape is not formatted at every step when tracing is off.
    const bool tracing = sorvi::log::enabled(sorvi::log::Level::Trace, kLogTarget);
    RunInputs inputs(5);
    std::int64_t t = 0;
    // Counts the tokens already emitted on frame t; it returns to 0 whenever t advances.
    std::size_t k = 0;
    while (t < length) {
        // The same input list is refilled at each step, so the previous step's entries must go
        // first.
        inputs.clear();
        // Passes row t as batch 1, dims values and one time step. This needs the frame's values to
        // be contiguous, which the reordering in transcribe provides.
        inputs.view<float>("encoder_outputs", frames.run({t, 0}, static_cast<std::size_t>(dims)), {1, dims, 1});
        inputs.view<std::int32_t>("targets", std::span(&target, 1), {1, 1});
        inputs.view<std::int32_t>("target_length", std::span(&target_length, 1), {1});
        inputs.borrow("input_states_1", state1);
        inputs.borrow("input_states_2", state2);
        auto run = decoder_joint_.run(inputs);
        if (!run) return sorvi::err(ParakeetError::ort(run.error().message));
        if (!logits_at) return sorvi::err(ParakeetError::output_not_found("outputs"));
        if (!states1_at) return sorvi::err(ParakeetError::output_not_found("output_states_1"));
        if (!states2_at) return sorvi::err(ParakeetError::output_not_found("output_states_2"));

        auto logits = tensor_view<float>(run->at(*logits_at));
        if (!logits) return sorvi::err(ParakeetError::ort(logits.error().message));
        if (tracing)
            sorvi::log::trace(kLogTarget, "Logits shape: {}, vocab_size: {}", format_shape(logits->shape()),
                              vocab_size);
        std::span<const float> considered = logits->values();
        if (considered.size() > vocab_size) {
            // Token-and-duration models append their duration logits after the vocabulary.
            if (tracing)
                sorvi::log::trace(kLogTarget, "TDT model detected: splitting {} logits into vocab({}) + duration",
                                  considered.size(), vocab_size);
            // Duration scores must not compete with tokens: with 1000 tokens and 1005 logits, a
            // winner at 1002 would be no valid vocabulary index.
            considered = considered.first(vocab_size);
        }
        auto best = best_index(considered);
        // A step without a best index counts as blank. The new states are dropped and the target
        // stays, so the decoder's history advances only when a token is emitted.
        if (!best || *best == blank_idx_) {
            ++t;
            k = 0;
            continue;
        }
        ids.push_back(*best);
        emitted_frames.push_back(t);
        // Moved out of run, which is destroyed at the end of this pass, so that the next step can
        // use them as inputs.
        state1 = std::move(run->at(*states1_at));
        state2 = std::move(run->at(*states2_at));
        target = static_cast<std::int32_t>(*best);
        // Limits the tokens taken from one frame. Without it, a frame that kept yielding tokens
        // would never let the loop end. With a limit of 3, the third token arrives at k = 2 and
        // moves on to the next frame.
        if (k + 1 == kMaxSymbolsPerFrame) {
            ++t;
            k = 0;
        } else {
            ++k;
        }
    }

    DecodedUtterance utterance;
    std::string raw;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ensure(ids[i] < vocab_size, "token id {} outside a vocabulary of {}", ids[i], vocab_size);
        raw += vocab_[ids[i]];
        // Tokens keep their leading spaces because group_words finds word starts by them; only the
        // joined text is cleaned. Tokens and timestamps grow in step, so equal indexes belong
        // together, and tokens from the same frame share one timestamp.
        utterance.tokens.push_back(vocab_[ids[i]]);
        utterance.timestamps.push_back(static_cast<float>(emitted_frames[i]) * kFrameSeconds);
    }
    utterance.text = clean_text(raw);
    return utterance;
}

}  // namespace tarsel::parakeet

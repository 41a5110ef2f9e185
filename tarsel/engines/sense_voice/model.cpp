/*
 * Loads a SenseVoice model with its token table and turns samples into text, tags, tokens and
 * timestamps. load() checks files, metadata and geometry up front, and transcribe() relies on
 * those checks when it indexes inputs and builds features. transcribe() sends the samples through
 * the front end, LFR stacking and, where vectors exist, CMVN, then runs the session and decodes
 * the logits greedily. The is_nano_ flag picks between two forms: the nano form takes features
 * alone, while the regular form takes four inputs and has query frames ahead of the speech in its
 * logits.
 */
#include "tarsel/engines/sense_voice/model.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "engines/sense_voice/numbers.hpp"
#include "format/utf8.hpp"
#include "log/log.hpp"
#include "tarsel/base64.hpp"
#include "tarsel/greedy.hpp"
#include "tarsel/text.hpp"

namespace tarsel {
namespace {

constexpr const char* kLogTarget = "tarsel::engines::sense_voice::model";
// The regular form prepends four query frames (language, emotion, event, normalisation).
constexpr std::size_t kQueryFrames = 4;
constexpr std::size_t kRegularInputs = 4;
// Time step of one feature frame. A stacked row advances by lfr_window_shift_ of them, 6 * 0.01 =
// 0.06 s with the default shift.
constexpr float kSecondsPerFrame = 0.01f;

// Pairs the language code a caller passes with the metadata key holding its id. load() requires
// each key listed here for the regular form, so a new entry makes models without that key fail to
// load.
const std::pair<const char*, const char*> kLanguageKeys[] = {
    {"auto", "lang_auto"}, {"zh", "lang_zh"}, {"en", "lang_en"},
    {"ja", "lang_ja"},     {"ko", "lang_ko"}, {"yue", "lang_yue"},
};

}  // namespace

// The names are read from session_, not from the parameter, which has been moved from by then.
// Members are initialised in declaration order, so session_ has to be declared before
// input_names_.
SenseVoiceModel::SenseVoiceModel(Session session, sense_voice::FbankFrontEnd front_end)
    : session_(std::move(session)), front_end_(std::move(front_end)), input_names_(session_.input_names()) {}

SenseVoiceModel::~SenseVoiceModel() { sorvi::log::debug(kLogTarget, "Dropping SenseVoiceModel"); }

// The fallback covers an absent key only. A key that is present but malformed is an error even
// when a fallback exists, and an absent key without a fallback is an error too.
sorvi::Result<std::int32_t, SenseVoiceError> SenseVoiceModel::read_metadata_int(const Metadata& metadata,
                                                                                std::string_view key,
                                                                                std::optional<std::int32_t> fallback) {
    auto it = metadata.find(key);
    if (it == metadata.end()) {
        if (fallback) return *fallback;
        return sorvi::err(SenseVoiceError::metadata(fmt::format("Missing required metadata key: {}", key)));
    }
    auto value = sense_voice::parse_integer<std::int32_t>(it->second);
    if (!value)
        return sorvi::err(SenseVoiceError::metadata(fmt::format("Failed to parse '{}': {}", key, value.error())));
    return value.value();
}

// An absent key gives an empty vector, which load() takes to mean that no normalisation is wanted.
// A key that is present must parse completely: "0.5, -1" gives two values, while an empty value or
// a trailing comma leaves an empty piece that parse_float refuses.
sorvi::Result<std::vector<float>, SenseVoiceError> SenseVoiceModel::read_metadata_floats(const Metadata& metadata,
                                                                                         std::string_view key) {
    std::vector<float> values;
    auto it = metadata.find(key);
    if (it == metadata.end()) return values;
    const std::string_view text = it->second;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        auto value = sense_voice::parse_float(trim_whitespace(text.substr(start, end - start)));
        if (!value)
            return sorvi::err(
                SenseVoiceError::metadata(fmt::format("Failed to parse float in '{}': {}", key, value.error())));
        values.push_back(value.value());
        // Tested before start moves on: a comma as the last character sets start to text.size(),
        // and the next round still sees the empty piece after it.
        if (end == text.size()) break;
        start = end + 1;
    }
    return values;
}

sorvi::Result<std::unique_ptr<SenseVoiceModel>, SenseVoiceError> SenseVoiceModel::load(
    const std::filesystem::path& dir) {
    const ModelFile file = prefer_quantized(dir, "model");
    if (!file.quantized) sorvi::log::warn(kLogTarget, "Quantized model not found, falling back to model.onnx");
    const auto tokens_file = dir / "tokens.txt";
    // With an error code, exists() returns false on failure instead of throwing, so a path that
    // cannot be examined is reported as not found.
    std::error_code ec;
    if (!std::filesystem::exists(file.path, ec))
        return sorvi::err(SenseVoiceError::model_not_found(file.path.string()));
    if (!std::filesystem::exists(tokens_file, ec))
        return sorvi::err(SenseVoiceError::tokens_not_found(tokens_file.string()));

    sorvi::log::info(kLogTarget, "Loading SenseVoice model from {}...", file.path.string());
    auto session = Session::open(file.path);
    if (!session) return sorvi::err(SenseVoiceError::ort(session.error().message));
    for (auto& input : session->inputs())
        sorvi::log::info(kLogTarget, "Model input: name={}, type={}", input.name, input.describe());
    for (auto& output : session->outputs())
        sorvi::log::info(kLogTarget, "Model output: name={}, type={}", output.name, output.describe());
    sorvi::log::debug(kLogTarget, "Model inputs: {}", debug_list(session->input_names()));

    auto front_end = sense_voice::FbankFrontEnd::create();
    if (!front_end) return sorvi::err(SenseVoiceError::io(std::move(front_end.error())));
    // The model is filled in step by step from here on. Any early return below destroys it through
    // the unique_ptr, so callers never receive a partly loaded one.
    std::unique_ptr<SenseVoiceModel> model(
        new SenseVoiceModel(std::move(session.value()), std::move(front_end.value())));
    SenseVoiceModel& m = *model;
    // Taken from the model's own session, since the local one was moved away just above.
    const Metadata& metadata = m.session_.custom_metadata();

    auto comment = metadata.find("comment");
    // A case-sensitive search in a free-form comment; without the key the model counts as regular.
    // This must be settled before the reads below, which depend on it.
    m.is_nano_ = comment != metadata.end() && comment->second.find("Nano") != std::string::npos;
    // The result is inverted compared with read_metadata_int: an empty optional means success and
    // a filled one carries the error. The target is written only on success.
    auto read = [&](std::string_view key, std::optional<std::int32_t> fallback, std::int32_t& into) {
        auto value = read_metadata_int(metadata, key, fallback);
        if (value) into = value.value();
        return value.ok() ? std::optional<SenseVoiceError>() : std::optional(std::move(value.error()));
    };
    std::int32_t lfr_size = 7, lfr_shift = 6, normalize = 0;
    // No fallback here, so a model without vocab_size is refused.
    if (auto e = read("vocab_size", std::nullopt, m.vocab_size_)) return sorvi::err(std::move(*e));
    if (auto e = read("blank_id", 0, m.blank_id_)) return sorvi::err(std::move(*e));
    if (auto e = read("lfr_window_size", 7, lfr_size)) return sorvi::err(std::move(*e));
    if (auto e = read("lfr_window_shift", 6, lfr_shift)) return sorvi::err(std::move(*e));
    if (auto e = read("normalize_samples", 0, normalize)) return sorvi::err(std::move(*e));
    m.normalize_samples_ = normalize != 0;
    // The nano form gets features as its only input and is not normalised, so its metadata need
    // not hold any of these keys.
    if (!m.is_nano_) {
        if (auto e = read("with_itn", 14, m.with_itn_)) return sorvi::err(std::move(*e));
        if (auto e = read("without_itn", 15, m.without_itn_)) return sorvi::err(std::move(*e));
        for (auto [code, key] : kLanguageKeys) {
            std::int32_t id = 0;
            if (auto e = read(key, std::nullopt, id)) return sorvi::err(std::move(*e));
            m.lang_ids_.emplace_back(code, id);
        }
        auto neg_mean = read_metadata_floats(metadata, "neg_mean");
        if (!neg_mean) return sorvi::err(std::move(neg_mean.error()));
        auto inv_stddev = read_metadata_floats(metadata, "inv_stddev");
        if (!inv_stddev) return sorvi::err(std::move(inv_stddev.error()));
        m.neg_mean_ = std::move(neg_mean.value());
        m.inv_stddev_ = std::move(inv_stddev.value());
    }

    // Geometry the features cannot be built or normalised with is refused here rather than
    // failing every transcription.
    if (lfr_size <= 0 || lfr_shift <= 0)
        return sorvi::err(SenseVoiceError::metadata(
            fmt::format("lfr_window_size and lfr_window_shift must be > 0, got {} and {}", lfr_size, lfr_shift)));
    // Both values are known to be positive here; a negative one would have wrapped to a huge size
    // in the cast.
    m.lfr_window_size_ = static_cast<std::size_t>(lfr_size);
    m.lfr_window_shift_ = static_cast<std::size_t>(lfr_shift);
    // With the default window of 7 frames and 80 mel bins, a row holds 560 values.
    const std::size_t row_width = m.lfr_window_size_ * sense_voice::kMelBins;
    // An empty neg_mean switches CMVN off, so inv_stddev is not checked then. Otherwise both must
    // cover a full row, as apply_cmvn() demands.
    if (!m.neg_mean_.empty() && (m.neg_mean_.size() < row_width || m.inv_stddev_.size() < row_width))
        return sorvi::err(
            SenseVoiceError::metadata(fmt::format("neg_mean and inv_stddev must hold {} values each, got {} and {}",
                                                  row_width, m.neg_mean_.size(), m.inv_stddev_.size())));
    // transcribe() picks inputs by position, not by name: index 0 for nano, 0 to 3 for the regular
    // form.
    const std::size_t needed = m.is_nano_ ? 1 : kRegularInputs;
    if (m.input_names_.size() < needed)
        return sorvi::err(SenseVoiceError::ort(
            fmt::format("Model declares {} inputs, {} are needed", m.input_names_.size(), needed)));
    if (m.session_.outputs().empty()) return sorvi::err(SenseVoiceError::output_not_found("logits"));

    sorvi::log::info(kLogTarget, "Model metadata: vocab_size={}, lfr_window_size={}, lfr_window_shift={}, is_nano={}",
                     m.vocab_size_, m.lfr_window_size_, m.lfr_window_shift_, m.is_nano_);

    auto tokens = load_tokens(tokens_file);
    if (!tokens) return sorvi::err(std::move(tokens.error()));
    m.tokens_ = std::move(tokens.value());
    if (m.is_nano_) {
        sorvi::log::info(kLogTarget, "FunASR Nano model detected, applying base64 decode to tokens");
        for (auto& [id, text] : m.tokens_) {
            // Text that does not decode, or decodes to something other than UTF-8, is kept as it
            // was read, so a single odd entry does not fail the load.
            auto decoded = decode_base64(text);
            if (decoded && sorvi::format::is_valid_utf8(*decoded)) text = std::move(*decoded);
        }
    }
    return model;
}

sorvi::Result<SenseVoiceOutput, SenseVoiceError> SenseVoiceModel::transcribe(std::span<const float> samples,
                                                                             std::string_view language, bool use_itn) {
    const Tensor<float> fbank = front_end_.compute(samples, normalize_samples_);
    sorvi::log::debug(kLogTarget, "FBANK features: [{}, {}]", fbank.shape()[0], fbank.shape()[1]);
    Tensor<float> rows = sense_voice::stack_lfr(fbank, lfr_window_size_, lfr_window_shift_);
    const std::int64_t row_count = rows.shape()[0];
    const std::int64_t row_width = rows.shape()[1];
    sorvi::log::debug(kLogTarget, "After LFR: [{}, {}]", row_count, row_width);
    // Audio too short for one stacked row gives an empty result, not an error. This comes before
    // the language lookup, so an unknown language goes unreported for such input.
    if (row_count == 0) return SenseVoiceOutput{};
    if (!neg_mean_.empty() && !is_nano_) sense_voice::apply_cmvn(rows, neg_mean_, inv_stddev_);

    const std::span<const float> features(rows.data());
    // length, language_id and itn_id are declared at function scope because the inputs are given
    // spans over them, which must stay valid until the session has run.
    const std::int32_t length = static_cast<std::int32_t>(row_count);
    std::int32_t language_id = 0;
    const std::int32_t itn_id = use_itn ? with_itn_ : without_itn_;
    RunInputs inputs(kRegularInputs);
    // The leading 1 is the batch size: one recording is handled per call.
    inputs.view<float>(input_names_[0].c_str(), features, {1, row_count, row_width});
    if (!is_nano_) {
        auto found =
            std::find_if(lang_ids_.begin(), lang_ids_.end(), [&](auto& entry) { return entry.first == language; });
        if (found == lang_ids_.end()) return sorvi::err(SenseVoiceError::unknown_language(std::string(language)));
        language_id = found->second;
        // The order is fixed by position: number of rows, language id, then the id for text
        // normalisation.
        inputs.view<std::int32_t>(input_names_[1].c_str(), std::span(&length, 1), {1});
        inputs.view<std::int32_t>(input_names_[2].c_str(), std::span(&language_id, 1), {1});
        inputs.view<std::int32_t>(input_names_[3].c_str(), std::span(&itn_id, 1), {1});
    }
    auto run = session_.run(inputs);
    if (!run) return sorvi::err(SenseVoiceError::ort(run.error().message));
    auto logits = tensor_view<float>(run->at(0));
    if (!logits) return sorvi::err(SenseVoiceError::ort(logits.error().message));
    sorvi::log::debug(kLogTarget, "Logits shape: {}", format_shape(logits->shape()));
    if (logits->rank() != 3 || logits->dim(0) < 1)
        return sorvi::err(SenseVoiceError::shape(
            fmt::format("expected logits of shape [1, frames, vocabulary], got {}", format_shape(logits->shape()))));
    const auto frames = static_cast<std::size_t>(logits->dim(1));
    const auto classes = static_cast<std::size_t>(logits->dim(2));
    // The regular form needs one logit frame per feature row plus the query frames, so 3 rows need
    // 7. Frames beyond that are ignored. The nano form decodes whatever the model returned.
    const std::size_t decoded = is_nano_ ? frames : static_cast<std::size_t>(row_count) + kQueryFrames;
    if (decoded > frames)
        return sorvi::err(SenseVoiceError::shape(
            fmt::format("logits hold {} frames, {} needed for {} feature rows", frames, decoded, row_count)));

    // A negative blank_id means that no blank class is handed to the decoder; casting it would
    // give a huge index.
    const std::optional<std::size_t> blank =
        blank_id_ >= 0 ? std::optional(static_cast<std::size_t>(blank_id_)) : std::nullopt;
    // The values are flat, so the first decoded * classes of them are the wanted frames of the
    // first batch entry.
    const auto kept = ctc_greedy(logits->values().first(decoded * classes), decoded, classes, blank);

    SenseVoiceOutput output;
    auto token_text = [&](std::size_t id) -> const std::string* {
        auto it = tokens_.find(static_cast<std::int64_t>(id));
        return it == tokens_.end() ? nullptr : &it->second;
    };
    const std::size_t skip = is_nano_ ? 0 : kQueryFrames;
    // Tags are taken from the first kept ids in order. An id missing from the table leaves its tag
    // untouched.
    if (!is_nano_)
        for (std::size_t i = 0; i < output.tags.size() && i < kept.size(); ++i)
            if (const std::string* tag = token_text(kept[i].id)) output.tags[i] = *tag;
    std::string transcript;
    // Timestamps count from the first speech frame: in the regular form, a token kept at frame 6
    // with a shift of 6 gets (6 - 4) * 6 * 0.01 = 0.12 s. If no more than skip ids were kept, the
    // loop does not run and the text is empty.
    for (std::size_t i = skip; i < kept.size(); ++i) {
        const std::string* text = token_text(kept[i].id);
        // An id without a table entry becomes an empty token instead of being dropped, so tokens
        // and timestamps keep the same length.
        std::string raw = text ? *text : std::string();
        transcript += replace_all(raw, kWordMarker, " ");
        output.tokens.push_back(std::move(raw));
        // Each kept id comes from a later frame than the one before, so frame >= i >= skip.
        output.timestamps.push_back(static_cast<float>(kept[i].frame - skip) * static_cast<float>(lfr_window_shift_) *
                                    kSecondsPerFrame);
    }
    // Closes the gap that word markers leave before an apostrophe, so "it 's" becomes "it's".
    output.text = replace_all(trim_whitespace(transcript), " '", "'");
    return output;
}

}  // namespace tarsel

/*
 * Runs a CTC speech model from samples to text. load() opens the graph and builds the front end,
 * so an existing object has both ready. transcribe() computes the mel matrix, feeds it with its
 * frame count to the session, checks the output's shape and passes the scores to ctc_decode(),
 * which joins the emitted vocabulary pieces into words.
 */
#include "tarsel/engines/gigaam/model.hpp"

#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "tarsel/greedy.hpp"
#include "tarsel/text.hpp"

namespace tarsel {
namespace {

constexpr const char* kGigaamModelLogTarget = "tarsel::engines::gigaam::model";
constexpr std::size_t kUnknownId = 0;

}  // namespace

GigaAMModel::GigaAMModel(Session session, gigaam::LogMelFrontEnd front_end)
    : session_(std::move(session)), front_end_(std::move(front_end)) {}

GigaAMModel::~GigaAMModel() { sorvi::log::debug(kGigaamModelLogTarget, "Dropping GigaAMModel"); }

sorvi::Result<std::unique_ptr<GigaAMModel>, GigaAMError> GigaAMModel::load(const std::filesystem::path& file) {
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined is reported as not
    // found.
    if (!std::filesystem::exists(file, ec)) return sorvi::err(GigaAMError::model_not_found(file.string()));
    sorvi::log::info(kGigaamModelLogTarget, "Loading GigaAM model from {}...", file.string());
    auto session = Session::open(file);
    if (!session) return sorvi::err(GigaAMError::ort(session.error().message));
    for (auto& input : session->inputs())
        sorvi::log::info(kGigaamModelLogTarget, "Model input: name={}, type={}", input.name, input.describe());
    for (auto& output : session->outputs())
        sorvi::log::info(kGigaamModelLogTarget, "Model output: name={}, type={}", output.name, output.describe());
    // Nothing could be decoded from a graph without outputs; say so now rather than at every call.
    if (session->outputs().empty()) return sorvi::err(GigaAMError::shape("the model declares no outputs"));
    auto front_end = gigaam::LogMelFrontEnd::create();
    if (!front_end) return sorvi::err(GigaAMError::ort(std::move(front_end.error())));
    return std::unique_ptr<GigaAMModel>(new GigaAMModel(std::move(session.value()), std::move(front_end.value())));
}

sorvi::Result<std::string, GigaAMError> GigaAMModel::transcribe(std::span<const float> samples) {
    const std::size_t frames = gigaam::LogMelFrontEnd::frame_count(samples.size());
    // Audio shorter than one analysis window gives an empty text, not an error, and the session is
    // not run.
    if (frames == 0) return std::string();
    const Tensor<float> mel = front_end_.compute(samples);
    sorvi::log::debug(kGigaamModelLogTarget, "Mel spectrogram shape: [{}, {}]", mel.shape()[0], mel.shape()[1]);

    const auto length = static_cast<std::int64_t>(frames);
    RunInputs inputs(2);
    // The inputs are views, so `mel` and `length` have to stay alive and unchanged until the run
    // returns.
    inputs.view<float>("features", mel.data(), {1, static_cast<std::int64_t>(gigaam::kMelBins), length});
    inputs.view<std::int64_t>("feature_lengths", std::span(&length, 1), {1});
    auto run = session_.run(inputs);
    if (!run) return sorvi::err(GigaAMError::ort(run.error().message));
    // Index 0 exists because load() refuses a graph without outputs.
    auto log_probs = tensor_view<float>(run->at(0));
    if (!log_probs) return sorvi::err(GigaAMError::ort(log_probs.error().message));
    sorvi::log::debug(kGigaamModelLogTarget, "Log probs shape: {}", format_shape(log_probs->shape()));
    if (log_probs->rank() != 3 || log_probs->dim(0) < 1)
        return sorvi::err(GigaAMError::shape(fmt::format(
            "expected log-probabilities of shape [1, frames, classes], got {}", format_shape(log_probs->shape()))));
    // The frame count comes from the output, not from the mel matrix, since the model may shorten
    // the time axis. Only the first batch entry is decoded.
    const auto out_frames = static_cast<std::size_t>(log_probs->dim(1));
    const auto classes = static_cast<std::size_t>(log_probs->dim(2));
    return ctc_decode(log_probs->values().first(out_frames * classes), out_frames, classes);
}

std::string GigaAMModel::ctc_decode(std::span<const float> log_probs, std::size_t frames, std::size_t classes) {
    const auto& vocabulary = gigaam_vocabulary();
    std::string text;
    for (const CtcEmission& emission : ctc_greedy(log_probs, frames, classes, std::nullopt)) {
        // An id past the table has no text to add, and id 0 is left out of the transcript.
        if (emission.id >= vocabulary.size() || emission.id == kUnknownId) continue;
        std::string_view token = vocabulary[emission.id];
        // The marker opens a new word. Pieces marker+"he", "llo", marker+"you" give "hello you":
        // the first marker adds no space because the text is still empty.
        if (token.starts_with(kWordMarker)) {
            if (!text.empty()) text += ' ';
            token.remove_prefix(kWordMarker.size());
        }
        text += token;
    }
    // A bare marker as the last piece leaves a trailing space, removed here.
    return std::string(trim_whitespace(text));
}

}  // namespace tarsel

/*
 * Turns up to one model window of mono 16 kHz audio into text, token timings and a confidence.
 * Files are read into samples; samples are padded to the full window and run through the
 * preprocessor, encoder and token decoder, whose hypothesis becomes text through the vocabulary.
 * initialize() must supply the models before a transcription. Microphone and system audio have a
 * decoder state each, and a success primes both for the next call. The signal array is borrowed
 * from the process-wide cache and given back when its window ends. Audio longer than the window is
 * refused with an error.
 */
#include "kestrowave/asr/asr_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "format/utf8.hpp"
#include "kestrowave/shared/array_cache.hpp"
#include "media/audio_reader.hpp"

namespace kestrowave {
namespace {

constexpr double kFrameSeconds = 0.08;
constexpr double kMinimumSpan = 0.001;
const std::string kWordMark = "\u2581";

// The mark takes three bytes in UTF-8 and the space one, so the search resumes one byte on, just
// past the inserted space.
std::string replace_word_marks(std::string text) {
    std::size_t pos = 0;
    while ((pos = text.find(kWordMark, pos)) != std::string::npos) {
        text.replace(pos, kWordMark.size(), " ");
        pos += 1;
    }
    return text;
}

bool is_space_separator_or_tab(char32_t c) {
    return c == U' ' || c == U'\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_whitespace_or_newline(char32_t c) {
    return is_space_separator_or_tab(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Trims code points matching `strip` at both ends of UTF-8 text.
template <typename Pred>
std::string trim_code_points(const std::string& text, Pred strip) {
    std::vector<std::pair<std::size_t, std::size_t>> points;  // (offset, length)
    std::size_t pos = 0;
    std::size_t begin = std::string::npos, end = 0;
    while (pos < text.size()) {
        // A byte that does not decode counts as one unit that is never stripped, so the loop still
        // advances and malformed input is kept.
        auto cp = sorvi::format::decode_utf8(text, pos);
        std::size_t len = cp ? cp->length : 1;
        bool stripped = cp && strip(cp->value);
        if (!stripped) {
            if (begin == std::string::npos) begin = pos;
            end = pos + len;
        }
        pos += len;
    }
    if (begin == std::string::npos) return {};
    return text.substr(begin, end - begin);
}

// Gives the signal array of one window back to the shared cache on each way out of the scope,
// early error returns included. Copying is disabled because two holders would give the same array
// back twice, and two later callers could then be handed one buffer.
class ReturnToCache {
public:
    explicit ReturnToCache(ArrayRef array) : array_(std::move(array)) {}
    ~ReturnToCache() {
        if (array_) sharedMLArrayCache().returnArray(std::move(array_));
    }
    ReturnToCache(const ReturnToCache&) = delete;
    ReturnToCache& operator=(const ReturnToCache&) = delete;

private:
    ArrayRef array_;
};

// Sorts reader failures into three codes: 1 for a file that cannot be opened, 2 for one that is
// not usable audio, 3 for the rest, such as a failed read.
Error open_error(const std::filesystem::path& file, const sorvi::media::MediaError& e) {
    std::string name = sorvi::format::utf8_lossy(file.native());
    switch (e.kind) {
        case sorvi::media::ErrorKind::Open:
            return Error{"AudioFile", 1, "The audio file \"" + name + "\" could not be opened: " + e.message};
        case sorvi::media::ErrorKind::Probe:
        case sorvi::media::ErrorKind::NoTrack:
        case sorvi::media::ErrorKind::NoSampleRate:
        case sorvi::media::ErrorKind::NoDecoder:
            return Error{"AudioFile", 2, "The file \"" + name + "\" is not a readable audio file: " + e.message};
        default: return Error{"AudioFile", 3, "Reading the audio file \"" + name + "\" failed: " + e.message};
    }
}

Error converter_error() { return Error{"AudioConverterError", 0, "Failed to create audio converter"}; }

}  // namespace

// Nothing is resampled or mixed down: another rate or channel count ends in a converter error. The
// bound on the reserve, 2^26 samples, is about 70 minutes at 16 kHz; longer audio still loads,
// with the vector growing as needed.
Result<std::vector<float>> read_mono_16k(const std::filesystem::path& file) {
    auto reader = sorvi::media::AudioFileReader::open(file);
    if (!reader) return err(open_error(file, reader.error()));
    if (reader->sample_rate() != 16000 || reader->channels() != 1) return err(converter_error());
    std::vector<float> samples;
    // The stated length is only the container's claim: it sizes the buffer up to a bound.
    if (auto length = reader->length_frames()) samples.reserve(std::min<std::uint64_t>(*length, 1ull << 26));
    while (true) {
        auto block = reader->read_block();
        if (!block) return err(open_error(file, block.error()));
        if (!block.value()) break;
        if (block.value()->channels != 1) return err(converter_error());
        auto& s = block.value()->samples;
        samples.insert(samples.end(), s.begin(), s.end());
    }
    return samples;
}

AsrManager::AsrManager(ASRConfig config)
    : config_(std::move(config)),
      progressEmitter_(ProgressEmitter::make()),
      microphoneDecoderState_(TdtDecoderState::make()),
      systemDecoderState_(TdtDecoderState::make()) {
    // Warming the cache and opening the progress stream are cheap enough to do right here.
    sharedMLArrayCache().preWarm({{{1, kWindowSamples}, MultiArrayDataType::float32},
                                  {{1}, MultiArrayDataType::int32},
                                  {{2, 1, 640}, MultiArrayDataType::float32}});
    progressEmitter_->ensureStream();
}

// Succeeds even when a model in the set is null; isAvailable() is what catches that before a
// transcription.
Status AsrManager::initialize(const AsrModels& models) {
    logger_.info("Initializing AsrManager with provided models");
    asrModels_ = models;
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = models.vocabulary;
    logger_.info("Token duration optimization model loaded successfully");
    logger_.info("AsrManager initialized successfully with provided models");
    return {};
}

bool AsrManager::isAvailable() const {
    bool core = encoderModel_ && decoderModel_ && jointModel_;
    if (asrModels_) return core && preprocessorModel_ != nullptr;
    return core;
}

PredictionOptions& AsrManager::predictionOptions() {
    if (!predictionOptions_) predictionOptions_.emplace();
    return *predictionOptions_;
}

// With streaming enabled, the file's length is first estimated at the configured rate: 320000
// frames at 32000 Hz come to 160000 samples at 16000 Hz. A file above the threshold goes to
// transcribeStreaming(), the others are read whole. An unstated length counts as 0.
Result<ASRResult> AsrManager::transcribe(const std::filesystem::path& file, AudioSource source) {
    if (config_.streamingEnabled) {
        auto reader = sorvi::media::AudioFileReader::open(file);
        if (!reader) return err(open_error(file, reader.error()));
        double frames = static_cast<double>(reader->length_frames().value_or(0));
        auto estimate = static_cast<std::int64_t>(
            std::ceil(static_cast<double>(config_.sampleRate) / static_cast<double>(reader->sample_rate()) * frames));
        if (estimate > config_.streamingThreshold) return transcribeStreaming(file);
    }
    auto samples = read_mono_16k(file);
    if (!samples) return err(samples.error());
    return transcribe(std::span<const float>(samples.value()), source);
}

Result<ASRResult> AsrManager::transcribeStreaming(const std::filesystem::path&) {
    if (!isAvailable()) return err(ASRError::notInitialized());
    return err(ASRError::unsupportedPlatform(kLongAudioNotSupported));
}

Result<ASRResult> AsrManager::transcribe(std::span<const float> samples, AudioSource source) {
    const bool longAudio = static_cast<std::int64_t>(samples.size()) > kWindowSamples;
    if (longAudio && !progressEmitter_->hasStream()) progressEmitter_->ensureStream();
    TdtDecoderState& state = decoderState(source);
    auto result = transcribeSamples(samples, state);
    Status primed;
    // Both states are primed after a success, whichever source was used; after a failed
    // transcription priming is skipped.
    if (result) {
        primed = primeDecoderState(microphoneDecoderState_);
        if (primed) primed = primeDecoderState(systemDecoderState_);
    }
    if (!result || !primed) {
        // Priming runs only after a success, so just one of the two holds an error here.
        const Error& e = result ? primed.error() : result.error();
        if (longAudio && progressEmitter_->hasContinuation()) progressEmitter_->failStream(e);
        return err(e);
    }
    if (longAudio) progressEmitter_->finishStream();
    return result;
}

// Resets the state, runs the decoder model once on a single target and stores what it returns, so
// the next transcription starts from a state the model produced rather than the bare reset one. If
// the run fails, the state stays reset but not primed.
Status AsrManager::primeDecoderState(TdtDecoderState& state) {
    if (!decoderModel_) return err(ASRError::notInitialized());
    state.reset();
    auto input = makeDecoderPrimingInput(state.hiddenState, state.cellState);
    if (!input) return err(input.error());
    auto out = decoderModel_->prediction(*input.value(), predictionOptions());
    if (!out) return err(out.error());
    state.update(*out.value());
    return {};
}

Result<std::shared_ptr<FeatureProvider>> AsrManager::makeDecoderPrimingInput(const ArrayRef& hidden,
                                                                             const ArrayRef& cell) {
    auto targets = MultiArray::make({1, 1}, MultiArrayDataType::int32);
    if (!targets) return err(targets.error());
    auto length = MultiArray::make({1}, MultiArrayDataType::int32);
    if (!length) return err(length.error());
    length.value()->set(0, 1);
    return makeFeatureProvider(
        {{"targets", targets.value()}, {"target_length", length.value()}, {"h_in", hidden}, {"c_in", cell}});
}

Result<std::shared_ptr<FeatureProvider>> AsrManager::makeFeatureProvider(
    const std::vector<std::pair<std::string, ArrayRef>>& features) {
    auto provider = std::make_shared<DictionaryFeatureProvider>();
    for (auto& [name, array] : features) provider->set(name, array);
    return std::shared_ptr<FeatureProvider>(std::move(provider));
}

// Pairs a cached array of shape {1, n} with the count of samples to treat as audio, which may be
// less than n when the window is padded. The caller must give the signal array back to the cache;
// inferWindow() does so through ReturnToCache.
Result<std::shared_ptr<FeatureProvider>> AsrManager::makePreprocessorInput(std::span<const float> samples,
                                                                           std::optional<std::int64_t> audioLength) {
    auto n = static_cast<std::int64_t>(samples.size());
    auto signal = sharedMLArrayCache().getArray({1, n}, MultiArrayDataType::float32);
    if (!signal) return err(signal.error());
    // A cached array keeps its old contents, so the copy has to cover all n values. An empty span
    // may have a null data pointer, which memcpy does not allow.
    if (n > 0) std::memcpy(signal.value()->data(), samples.data(), samples.size_bytes());
    auto length = MultiArray::make({1}, MultiArrayDataType::int32);
    if (!length) return err(length.error());
    length.value()->data_as<std::int32_t>()[0] = static_cast<std::int32_t>(audioLength.value_or(n));
    return makeFeatureProvider({{"audio_signal", signal.value()}, {"audio_length", length.value()}});
}

// Joins the vocabulary pieces of the ids, then turns word marks into spaces and trims: pieces
// reading " he", "llo" and " you" after the replacement give "hello you". Timings are matched to
// ids by position, and a shorter or empty list just yields fewer of them.
std::pair<std::string, std::vector<TokenTiming>> AsrManager::assembleTranscriptText(
    const std::vector<std::int64_t>& ids, const std::vector<TokenTiming>& timings) const {
    if (ids.empty()) return {};
    std::string joined;
    std::vector<TokenTiming> kept;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto it = vocabulary_.find(ids[i]);
        // An id without a piece is left out of text and timings alike, so the two stay in step.
        if (it == vocabulary_.end() || it->second.empty()) continue;
        joined += it->second;
        if (i < timings.size()) {
            TokenTiming t = timings[i];
            t.token = replace_word_marks(it->second);
            t.tokenId = ids[i];
            kept.push_back(std::move(t));
        }
    }
    return {trim_code_points(replace_word_marks(joined), is_space_separator_or_tab), std::move(kept)};
}

// Gives tokens a start and end in seconds, ordered by frame. Ids, frames and confidences must be
// equally long or the result is empty; durations may be missing, and a shorter list cuts the
// output to its length. Frame 10 with duration 3 gives 0.8 to 1.04 s; without durations and with
// the next token at frame 15, it gives 0.8 to 1.2 s.
std::vector<TokenTiming> AsrManager::buildTokenTimings(const std::vector<std::int64_t>& ids,
                                                       const std::vector<std::int64_t>& frames,
                                                       const std::vector<float>& confidences,
                                                       const std::vector<std::int64_t>& durations) const {
    const std::size_t k = ids.size();
    if (k == 0 || frames.size() != k || confidences.size() != k) return {};
    const bool haveDurations = !durations.empty();
    // Declared out here because d may refer to it; with durations given, d refers to the caller's
    // list without a copy.
    std::vector<std::int64_t> zeros;
    const std::vector<std::int64_t>& d = haveDurations ? durations : (zeros = std::vector<std::int64_t>(k, 0));
    struct Record {
        std::int64_t id, frame;
        float confidence;
        std::int64_t duration;
    };
    std::vector<Record> records;
    std::size_t m = std::min({ids.size(), frames.size(), confidences.size(), d.size()});
    records.reserve(m);
    for (std::size_t i = 0; i < m; ++i) records.push_back({ids[i], frames[i], confidences[i], d[i]});
    // Being stable, the sort keeps tokens of the same frame in the order they came.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.frame < b.frame; });
    std::vector<TokenTiming> out;
    out.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
        const Record& r = records[i];
        double start = static_cast<double>(r.frame) * kFrameSeconds;
        double end;
        if (haveDurations && r.duration > 0) {
            end = start + std::max(static_cast<double>(r.duration) * kFrameSeconds, kFrameSeconds);
        } else {
            end = start + kFrameSeconds;
            // Stretches the token to the next one's start but keeps at least one frame, as two
            // tokens at the same frame would otherwise leave the first with no length.
            if (i + 1 < m) end = std::max(end, static_cast<double>(records[i + 1].frame) * kFrameSeconds);
        }
        end = std::max(end, start + kMinimumSpan);
        std::string text;
        // Unlike the transcript, the timings keep ids the vocabulary lacks, under a name such as
        // "token_7".
        if (auto it = vocabulary_.find(r.id); !vocabulary_.empty() && it != vocabulary_.end())
            text = replace_word_marks(it->second);
        else
            text = "token_" + std::to_string(r.id);
        out.push_back(TokenTiming{std::move(text), r.id, start, end, r.confidence});
    }
    return out;
}

// Pads the audio to a full window, decodes it and builds the result. Fewer than kMinimumSamples or
// more than kWindowSamples is an error, so the padding below has room.
Result<ASRResult> AsrManager::transcribeSamples(std::span<const float> samples, TdtDecoderState& state) {
    if (!isAvailable()) return err(ASRError::notInitialized());
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n < kMinimumSamples) return err(ASRError::invalidAudioData());
    const auto started = std::chrono::steady_clock::now();
    // Windowing of long audio is not part of this engine yet: refuse rather than cut it off.
    if (n > kWindowSamples) return err(ASRError::unsupportedPlatform(kLongAudioNotSupported));

    std::vector<float> padded;
    padded.reserve(kWindowSamples);
    padded.assign(samples.begin(), samples.end());
    // Rounds n up to whole frames. If a frame were 100 samples, 250 would give 250 + 99 - 49 =
    // 300, and 300 would stay 300.
    const std::int64_t a = n + (kFrameSamples - 1) - ((n + kFrameSamples - 1) % kFrameSamples);
    std::int64_t audioLength = n;
    // Zeros up to the frame boundary count as audio, which makes the last partial frame whole; if
    // rounding would pass the window, the count stays n.
    if (n < a && a <= kWindowSamples) {
        padded.resize(static_cast<std::size_t>(a), 0.0f);
        audioLength = a;
    }
    // The models get a full window each time, the same shape the constructor warmed in the cache.
    // This second padding is not counted in audioLength.
    if (static_cast<std::int64_t>(padded.size()) < kWindowSamples) padded.resize(kWindowSamples, 0.0f);

    auto window = inferWindow(padded, audioLength, std::nullopt, state, 0, false, 0);
    if (!window) return err(window.error());
    const auto finished = std::chrono::steady_clock::now();
    const TdtHypothesis& h = window.value().first;

    ASRResult result;
    result.text = assembleTranscriptText(h.ySequence, {}).first;
    result.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate);
    result.processingTime = std::chrono::duration<double>(finished - started).count();
    result.tokenTimings = buildTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
    if (trim_code_points(result.text, is_whitespace_or_newline).empty()) {
        result.confidence = 0.1f;
    } else if (h.tokenConfidences.empty() || h.tokenConfidences.size() != h.ySequence.size()) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        result.confidence = 0.5f;
    } else {
        float sum = 0;
        for (float c : h.tokenConfidences) sum += c;
        float mean = sum / static_cast<float>(h.tokenConfidences.size());
        // The mean is held between 0.1 and 1.0: confidences of 0.9 and 0.7 give 0.8. A NaN mean
        // comes out as 1.0, since fmin then returns its other argument.
        float capped = std::fmin(mean, 1.0f);
        result.confidence = capped >= 0.1f ? capped : 0.1f;
    }
    return result;
}

// Takes one padded window through preprocessor, encoder and decoder, and returns the hypothesis
// with the length the encoder reported. A stop request is checked before each of the two model
// runs and handed on to the decoder; a model run already under way is not interrupted from here.
Result<std::pair<TdtHypothesis, std::int64_t>> AsrManager::inferWindow(
    std::span<const float> samples, std::optional<std::int64_t> audioLength, std::optional<std::int64_t> validFrames,
    TdtDecoderState& state, std::int64_t contextFrameAdjustment, bool lastWindow, std::int64_t globalFrameOffset) {
    auto input = makePreprocessorInput(samples, audioLength);
    if (!input) return err(input.error());
    // Must live until the encoder has run: makeEncoderInput() may pass this same array on to it,
    // and a cache that had it back could hand it to another caller to overwrite.
    ReturnToCache giveBack(input.value()->featureValue("audio_signal"));

    if (!preprocessorModel_ || !encoderModel_) return err(ASRError::notInitialized());
    if (stop_.stop_requested()) return err(cancellation_error());
    auto pre = preprocessorModel_->prediction(*input.value(), predictionOptions());
    if (!pre) return err(pre.error());
    auto encoderInput = makeEncoderInput(*encoderModel_, pre.value(), input.value());
    if (!encoderInput) return err(encoderInput.error());
    if (stop_.stop_requested()) return err(cancellation_error());
    auto out = encoderModel_->prediction(*encoderInput.value(), predictionOptions());
    if (!out) return err(out.error());
    ArrayRef encoder = out.value()->featureValue("encoder");
    if (!encoder) return err(ASRError::processingFailed("Invalid encoder output"));
    ArrayRef encoderLength = out.value()->featureValue("encoder_length");
    if (!encoderLength || encoderLength->count() < 1)
        return err(ASRError::processingFailed("Invalid encoder output length"));
    const auto E = static_cast<std::int64_t>(encoderLength->get(0));

    std::int64_t F;
    // Without a count from the caller, the audio length is converted to frames and rounded up, so
    // a partial frame counts.
    if (validFrames) {
        F = *validFrames;
    } else {
        auto length = static_cast<double>(audioLength.value_or(static_cast<std::int64_t>(samples.size())));
        F = static_cast<std::int64_t>(std::ceil(length / static_cast<double>(kFrameSamples)));
    }
    if (!asrModels_ || !decoderModel_ || !jointModel_) return err(ASRError::notInitialized());

    // A v2 model set is decoded with blank id 1024 whatever the configuration says. The change is
    // made on a copy, so config_ keeps its values.
    ASRConfig decoderConfig = config_;
    if (asrModels_->version == AsrModelVersion::v2 && config_.tdtConfig.blankId != 1024) {
        decoderConfig.tdtConfig.blankId = 1024;
        decoderConfig.streamingEnabled = true;
        decoderConfig.streamingThreshold = 480000;
    }
    TdtDecoderV3 decoder(AppLogger("TDT"), decoderConfig, PredictionOptions{});
    auto h = decoder.decodeWithTimings(encoder, E, F, *decoderModel_, *jointModel_, state, contextFrameAdjustment,
                                       lastWindow, globalFrameOffset, stop_);
    if (!h) return err(h.error());
    return std::pair<TdtHypothesis, std::int64_t>(std::move(h.value()), E);
}

// If the preprocessor's output has each input the encoder names, it is passed on as is. Otherwise
// a new provider is filled name by name, with the preprocessor's value first and the original
// input as fallback. A name found in neither ends in an error that lists what both offered.
Result<std::shared_ptr<FeatureProvider>> AsrManager::makeEncoderInput(
    const Model& encoder, const std::shared_ptr<FeatureProvider>& pre,
    const std::shared_ptr<FeatureProvider>& input) const {
    auto names = encoder.inputNames();
    bool all = std::all_of(names.begin(), names.end(), [&](const std::string& n) { return pre->featureValue(n) != nullptr; });
    if (all) return pre;
    auto provider = std::make_shared<DictionaryFeatureProvider>();
    for (auto& name : names) {
        ArrayRef value = pre->featureValue(name);
        if (!value) value = input->featureValue(name);
        if (!value) {
            auto sorted = [](std::vector<std::string> v) {
                std::sort(v.begin(), v.end());
                std::string out;
                for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
                return out;
            };
            return err(ASRError::processingFailed("Missing required encoder input: " + name +
                                                  ". Available inputs: " + sorted(pre->featureNames()) +
                                                  ", fallback inputs: " + sorted(input->featureNames())));
        }
        provider->set(name, value);
    }
    return std::shared_ptr<FeatureProvider>(std::move(provider));
}

}  // namespace kestrowave

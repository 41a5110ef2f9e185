/*
 * Supplies the shared default configurations, the constructors for ASR errors and the JSON
 * conversion of results and token timings. The error functions all go through one helper, so each
 * error carries the same domain and its case as the numeric code. In JSON, optional parts of a
 * result are left out when unset, and reading accepts either a missing key or null for them.
 */
#include "kestrowave/asr/types.hpp"

namespace kestrowave {
namespace {

// Callers can tell errors apart by domain and code; the text is for people to read.
Error make(ASRError::Case c, std::string text) {
    return Error{ASRError::domain, static_cast<std::int64_t>(c), std::move(text)};
}

}  // namespace

// The static local is built on first use, in a thread-safe way, and one const object is shared by
// all callers. A caller that needs other values must take a copy.
const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig config;
    return config;
}

const ASRConfig& ASRConfig::defaultConfig() {
    static const ASRConfig config;
    return config;
}

Error ASRError::processingFailed(const std::string& message) {
    return make(Case::processingFailed, "ASR processing failed: " + message);
}
Error ASRError::unsupportedPlatform(const std::string& message) { return make(Case::unsupportedPlatform, message); }
// Only the description of the underlying error is kept; its domain and code are not passed on.
Error ASRError::streamingConversionFailed(const Error& underlying) {
    return make(Case::streamingConversionFailed, "Streaming audio conversion failed: " + underlying.description);
}
Error ASRError::fileAccessFailed(const std::filesystem::path& file, const Error& underlying) {
    return make(Case::fileAccessFailed,
                "Failed to access audio file at " + file.string() + ": " + underlying.description);
}
Error ASRError::notInitialized() {
    return make(Case::notInitialized, "AsrManager not initialized. Call initialize() first.");
}
Error ASRError::invalidAudioData() {
    return make(Case::invalidAudioData, "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
}
Error ASRError::modelLoadFailed() { return make(Case::modelLoadFailed, "Failed to load Parakeet CoreML models."); }
Error ASRError::modelCompilationFailed() {
    return make(Case::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.");
}

void to_json(nlohmann::ordered_json& j, const TokenTiming& t) {
    j = nlohmann::ordered_json{{"token", t.token},
                               {"tokenId", t.tokenId},
                               {"startTime", t.startTime},
                               {"endTime", t.endTime},
                               {"confidence", t.confidence}};
}

// at throws when a key is missing, so all five are required. Fields are filled in order, which
// means a throw midway leaves the earlier ones already changed.
void from_json(const nlohmann::ordered_json& j, TokenTiming& t) {
    j.at("token").get_to(t.token);
    j.at("tokenId").get_to(t.tokenId);
    j.at("startTime").get_to(t.startTime);
    j.at("endTime").get_to(t.endTime);
    j.at("confidence").get_to(t.confidence);
}

// An unset optional writes no key, while a set but empty list is written as an empty array.
// Reading keeps that difference. ordered_json keeps the keys in the order they are added here.
void to_json(nlohmann::ordered_json& j, const ASRResult& r) {
    j = nlohmann::ordered_json::object();
    j["text"] = r.text;
    j["confidence"] = r.confidence;
    j["duration"] = r.duration;
    j["processingTime"] = r.processingTime;
    if (r.tokenTimings) j["tokenTimings"] = *r.tokenTimings;
    if (r.performanceMetrics)
        j["performanceMetrics"] = nlohmann::ordered_json{{"preprocessorTime", r.performanceMetrics->preprocessorTime},
                                                         {"encoderTime", r.performanceMetrics->encoderTime},
                                                         {"decoderTime", r.performanceMetrics->decoderTime},
                                                         {"totalTime", r.performanceMetrics->totalTime}};
    if (r.ctcDetectedTerms) j["ctcDetectedTerms"] = *r.ctcDetectedTerms;
    if (r.ctcAppliedTerms) j["ctcAppliedTerms"] = *r.ctcAppliedTerms;
}

void from_json(const nlohmann::ordered_json& j, ASRResult& r) {
    j.at("text").get_to(r.text);
    j.at("confidence").get_to(r.confidence);
    j.at("duration").get_to(r.duration);
    j.at("processingTime").get_to(r.processingTime);
    // Each optional is reset before its lookup, so reading into a reused object does not keep
    // values from an earlier result.
    r.tokenTimings.reset();
    if (auto it = j.find("tokenTimings"); it != j.end() && !it->is_null())
        r.tokenTimings = it->get<std::vector<TokenTiming>>();
    r.performanceMetrics.reset();
    if (auto it = j.find("performanceMetrics"); it != j.end() && !it->is_null()) {
        PerformanceMetrics m;
        // Absent metrics read as 0.0, so a partial object is accepted, unlike the required fields
        // above.
        m.preprocessorTime = it->value("preprocessorTime", 0.0);
        m.encoderTime = it->value("encoderTime", 0.0);
        m.decoderTime = it->value("decoderTime", 0.0);
        m.totalTime = it->value("totalTime", 0.0);
        r.performanceMetrics = m;
    }
    r.ctcDetectedTerms.reset();
    if (auto it = j.find("ctcDetectedTerms"); it != j.end() && !it->is_null())
        r.ctcDetectedTerms = it->get<std::vector<std::string>>();
    r.ctcAppliedTerms.reset();
    if (auto it = j.find("ctcAppliedTerms"); it != j.end() && !it->is_null())
        r.ctcAppliedTerms = it->get<std::vector<std::string>>();
}

}  // namespace kestrowave

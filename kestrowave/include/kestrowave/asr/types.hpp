/*
 * Carries settings into recognition and brings transcripts or errors out, as plain values with
 * defaults. ASRConfig holds the decoder's TdtConfig, and ASRResult holds the TokenTiming list; the
 * results also convert to and from JSON. ASRError is not itself an error value: its functions
 * build the shared Error type, which is told apart by domain and case number.
 */
#pragma once
// Configuration, result and error values of the recognition path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrowave/error.hpp"

namespace kestrowave {

struct TdtConfig {
    bool includeTokenDuration = true;
    std::int64_t maxSymbolsPerStep = 10;
    std::vector<std::int64_t> durationBins{0, 1, 2, 3, 4};
    std::int64_t blankId = 8192;
    std::int64_t boundarySearchFrames = 20;
    std::int64_t maxTokensPerChunk = 150;
    std::int64_t consecutiveBlankLimit = 5;

    // Returns a const reference, so different settings start from a copy, such as the one
    // AsrManager's by-value constructor parameter makes.
    static const TdtConfig& defaultConfig();
};

struct ASRConfig {
    std::int64_t sampleRate = 16000;
    TdtConfig tdtConfig;
    bool streamingEnabled = true;
    // At the default rate 480000 samples last 30 seconds, the length of two 240000-sample model
    // windows.
    std::int64_t streamingThreshold = 480000;

    static const ASRConfig& defaultConfig();
};

struct TokenTiming {
    std::string token;
    std::int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;
};

// Stage timings; nothing in this system fills them.
struct PerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalTime = 0;
};

struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;
    double processingTime = 0;
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<PerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // Audio seconds per second of processing, unguarded.
    float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }
};

// The JSON library finds these four by argument-dependent lookup, so they must stay in the
// namespace of their types.
void to_json(nlohmann::ordered_json& j, const TokenTiming& t);
void from_json(const nlohmann::ordered_json& j, TokenTiming& t);
void to_json(nlohmann::ordered_json& j, const ASRResult& r);
void from_json(const nlohmann::ordered_json& j, ASRResult& r);

class ASRError {
public:
    // The position is the error code, from processingFailed = 0 to modelCompilationFailed = 7, so
    // inserting or reordering cases changes existing codes.
    enum class Case {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };
    static constexpr const char* domain = "ASRError";

    static Error processingFailed(const std::string& message);
    static Error unsupportedPlatform(const std::string& message);
    static Error streamingConversionFailed(const Error& underlying);
    static Error fileAccessFailed(const std::filesystem::path& file, const Error& underlying);
    static Error notInitialized();
    static Error invalidAudioData();
    static Error modelLoadFailed();
    static Error modelCompilationFailed();

    // Passes the domain along with the number, since another domain's errors may use the same
    // codes.
    static bool is(const Error& e, Case c) { return e.is(domain, static_cast<std::int64_t>(c)); }
};

}  // namespace kestrowave

#pragma once
// Whisper models through whisper.cpp: one context per loaded file and one decoding state made
// from it. The state keeps its own share of the context, so whichever goes last frees the
// context. Without whisper.cpp in the build every load fails with kWhisperUnavailable.
// Not synchronised: one caller at a time (the transcription manager takes the engine out of its
// slot for the length of a call).
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/result.hpp"

struct whisper_context;
struct whisper_state;

namespace sorvi::managers {

inline constexpr const char* kWhisperUnavailable = "Whisper support is not built into this program";
inline constexpr const char* kWhisperLoadStopped = "The Whisper model load was stopped";

// What one full transcription is asked for.
struct WhisperTranscribeParams {
    // None: whisper.cpp detects the language.
    std::optional<std::string> language;
    bool translate = false;
};

class WhisperEngine {
public:
    WhisperEngine();
    ~WhisperEngine();
    WhisperEngine(WhisperEngine&&) noexcept;
    WhisperEngine& operator=(WhisperEngine&&) noexcept;

    // Builds the context and its decoding state from the model file; whether the file exists is
    // left to whisper.cpp. On failure the engine keeps what it held before. A stop request ends
    // the reading of the weights at the next tensor and fails the load with kWhisperLoadStopped.
    Status load_model(const std::filesystem::path& path, std::stop_token stop = {});
    // The segments' texts joined and trimmed. Mono samples at 16 kHz.
    Result<std::string> transcribe(std::span<const float> samples, const WhisperTranscribeParams& params);
    // Forgets the path, frees the state and drops the engine's share of the context.
    void unload_model();

    bool is_loaded() const { return state_ != nullptr; }
    const std::optional<std::filesystem::path>& model_path() const { return path_; }

private:
    struct StateFree {
        std::shared_ptr<whisper_context> context;  // the state's own share
        void operator()(whisper_state* state) const;
    };

    std::optional<std::filesystem::path> path_;
    std::shared_ptr<whisper_context> context_;
    std::unique_ptr<whisper_state, StateFree> state_;
};

// The language whisper.cpp is asked for: none for "auto", "zh" for "zh-Hans" and "zh-Hant", any
// other setting unchanged.
std::optional<std::string> whisper_language_for_setting(const std::string& selected_language);

}  // namespace sorvi::managers

#pragma once
// A loaded GigaAM CTC model: its session and the log-mel front end, read-only while it
// transcribes apart from the session's timing counters.
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tarsel/engines/gigaam/error.hpp"
#include "tarsel/engines/gigaam/features.hpp"
#include "tarsel/session.hpp"

namespace tarsel {

inline constexpr std::size_t kGigaAMVocabularySize = 256;

// The built-in sub-word vocabulary, index = token id; the model's blank lies past its end.
const std::array<std::string_view, kGigaAMVocabularySize>& gigaam_vocabulary();

class GigaAMModel {
public:
    // `file` is the model itself.
    static sorvi::Result<std::unique_ptr<GigaAMModel>, GigaAMError> load(const std::filesystem::path& file);
    GigaAMModel(const GigaAMModel&) = delete;
    GigaAMModel& operator=(const GigaAMModel&) = delete;
    ~GigaAMModel();

    // The transcript; empty without running the model when the audio is shorter than one frame.
    sorvi::Result<std::string, GigaAMError> transcribe(std::span<const float> samples);

    // Greedy CTC over `frames` rows of `classes` log-probabilities into text: repeats collapse,
    // "<unk>" and ids past the vocabulary (the blank) give nothing, "▁" starts a word.
    static std::string ctc_decode(std::span<const float> log_probs, std::size_t frames, std::size_t classes);

    const gigaam::LogMelFrontEnd& front_end() const { return front_end_; }
    SessionTiming session_timing() const { return session_.timing(); }

private:
    GigaAMModel(Session session, gigaam::LogMelFrontEnd front_end);

    Session session_;
    gigaam::LogMelFrontEnd front_end_;
};

}  // namespace tarsel

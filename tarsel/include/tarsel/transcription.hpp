#pragma once
// What every engine returns for one buffer of samples.
#include <optional>
#include <string>
#include <vector>

namespace tarsel {

struct TranscriptionSegment {
    float start = 0.0f;  // seconds from the first sample of the buffer
    float end = 0.0f;
    std::string text;    // untrimmed
};

struct TranscriptionResult {
    std::string text;
    // Absent when the engine has no timing (Moonshine); Parakeet gives one segment per sentence.
    std::optional<std::vector<TranscriptionSegment>> segments;
};

}  // namespace tarsel

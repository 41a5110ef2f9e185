/*
 * Formats Moonshine errors in two parallel ways: message() gives a readable sentence, debug() the
 * kind's name with its payload in parentheses. The payload is the detail text for most kinds, the
 * measured seconds for a bad duration and nothing for a missing model. A new kind needs a case in
 * both switches, or it falls through to the "not loaded" text.
 */
#include "tarsel/engines/moonshine/error.hpp"

#include <fmt/format.h>

#include "format/debug_format.hpp"
#include "tarsel/text.hpp"

namespace tarsel {

std::string MoonshineError::message() const {
    switch (kind_) {
        case Kind::Ort: return fmt::format("ORT error: {}", detail_);
        case Kind::Io: return fmt::format("I/O error: {}", detail_);
        case Kind::Shape: return fmt::format("Tensor shape error: {}", detail_);
        case Kind::ModelNotFound: return fmt::format("Model file not found: {}", detail_);
        case Kind::TokenizerNotFound: return fmt::format("Tokenizer file not found: {}", detail_);
        case Kind::OutputNotFound: return fmt::format("Model output not found: {}", detail_);
        case Kind::Tokenization: return fmt::format("Tokenization error: {}", detail_);
        case Kind::InvalidState: return fmt::format("Invalid state: {}", detail_);
        case Kind::AudioDuration:
            // The limits are written out here and must match the range MoonshineModel::generate()
            // tests. The value comes from seconds_, not detail_.
            return fmt::format("Audio duration must be between 0.1s and 64s, got {}s", plain_decimal(seconds_));
        case Kind::ModelNotLoaded: return "Model not loaded";
    }
    return "Model not loaded";
}

std::string MoonshineError::debug() const {
    switch (kind_) {
        // Quoting marks where the detail begins and ends.
        case Kind::Ort: return fmt::format("Ort({})", sorvi::format::quoted(detail_));
        case Kind::Io: return fmt::format("Io({})", sorvi::format::quoted(detail_));
        case Kind::Shape: return fmt::format("Shape({})", sorvi::format::quoted(detail_));
        case Kind::ModelNotFound: return fmt::format("ModelNotFound({})", sorvi::format::quoted(detail_));
        case Kind::TokenizerNotFound: return fmt::format("TokenizerNotFound({})", sorvi::format::quoted(detail_));
        case Kind::OutputNotFound: return fmt::format("OutputNotFound({})", sorvi::format::quoted(detail_));
        case Kind::Tokenization: return fmt::format("Tokenization({})", sorvi::format::quoted(detail_));
        case Kind::InvalidState: return fmt::format("InvalidState({})", sorvi::format::quoted(detail_));
        // The number is formatted by a different helper than in message(), so the two texts may
        // differ for the same duration.
        case Kind::AudioDuration: return fmt::format("AudioDuration({})", sorvi::format::floating(seconds_));
        case Kind::ModelNotLoaded: return "ModelNotLoaded";
    }
    return "ModelNotLoaded";
}

}  // namespace tarsel

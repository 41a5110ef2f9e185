/*
 * Renders a SenseVoiceError as text in two forms from the same kind_ and detail_: message() gives
 * a sentence for the user, debug() gives the variant name with the detail quoted. Each method has
 * its own switch without a default, so a new Kind needs a case in both. Without one, message()
 * would report "Model not loaded" and debug() would label it "Ort".
 */
#include "tarsel/engines/sense_voice/error.hpp"

#include <fmt/format.h>

#include "format/debug_format.hpp"

namespace tarsel {

std::string SenseVoiceError::message() const {
    switch (kind_) {
        case Kind::Ort: return fmt::format("ORT error: {}", detail_);
        case Kind::Io: return fmt::format("I/O error: {}", detail_);
        case Kind::Shape: return fmt::format("Tensor shape error: {}", detail_);
        case Kind::ModelNotFound: return fmt::format("Model file not found: {}", detail_);
        case Kind::TokensNotFound: return fmt::format("Tokens file not found: {}", detail_);
        case Kind::OutputNotFound: return fmt::format("Model output not found: {}", detail_);
        case Kind::ModelNotLoaded: return "Model not loaded";
        case Kind::Metadata: return fmt::format("Metadata error: {}", detail_);
        case Kind::UnknownLanguage: return fmt::format("Unknown language: {}", detail_);
    }
    return "Model not loaded";
}

// ModelNotLoaded returns early because it is shown as a bare name; the other kinds share the
// name(detail) layout built at the end.
std::string SenseVoiceError::debug() const {
    const char* name = "Ort";
    switch (kind_) {
        case Kind::Ort: name = "Ort"; break;
        case Kind::Io: name = "Io"; break;
        case Kind::Shape: name = "Shape"; break;
        case Kind::ModelNotFound: name = "ModelNotFound"; break;
        case Kind::TokensNotFound: name = "TokensNotFound"; break;
        case Kind::OutputNotFound: name = "OutputNotFound"; break;
        case Kind::ModelNotLoaded: return "ModelNotLoaded";
        case Kind::Metadata: name = "Metadata"; break;
        case Kind::UnknownLanguage: name = "UnknownLanguage"; break;
    }
    return fmt::format("{}({})", name, sorvi::format::quoted(detail_));
}

}  // namespace tarsel

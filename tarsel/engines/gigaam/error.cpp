/*
 * Renders an error's kind and detail in two forms, a sentence for people and a constructor-like
 * form with the detail quoted for logs.
 */
#include "tarsel/engines/gigaam/error.hpp"

#include <fmt/format.h>

#include "format/debug_format.hpp"

namespace tarsel {

std::string GigaAMError::message() const {
    switch (kind_) {
        case Kind::Ort: return fmt::format("ORT error: {}", detail_);
        case Kind::Shape: return fmt::format("Tensor shape error: {}", detail_);
        case Kind::ModelNotFound: return fmt::format("Model file not found: {}", detail_);
        // This kind carries no detail, so detail_ is ignored.
        case Kind::ModelNotLoaded: return "Model not loaded";
    }
    // Fallback for a value that matches no case, so the function still returns a string.
    return "Model not loaded";
}

std::string GigaAMError::debug() const {
    switch (kind_) {
        case Kind::Ort: return fmt::format("Ort({})", sorvi::format::quoted(detail_));
        case Kind::Shape: return fmt::format("Shape({})", sorvi::format::quoted(detail_));
        case Kind::ModelNotFound: return fmt::format("ModelNotFound({})", sorvi::format::quoted(detail_));
        case Kind::ModelNotLoaded: return "ModelNotLoaded";
    }
    return "ModelNotLoaded";
}

}  // namespace tarsel

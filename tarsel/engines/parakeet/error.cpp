/*
 * Renders an error's kind and detail as text in two forms: a sentence from message and a compact
 * kind-plus-detail form from debug.
 */
#include "tarsel/engines/parakeet/error.hpp"

#include <fmt/format.h>

#include "format/debug_format.hpp"

namespace tarsel {

// The first three kinds return a fixed phrase and drop the detail. The others insert it, as the
// name of the input or output concerned.
std::string ParakeetError::message() const {
    switch (kind_) {
        case Kind::Ort: return "ORT error";
        case Kind::Io: return "I/O error";
        case Kind::Shape: return "Tensor shape error";
        case Kind::InputNotFound: return fmt::format("Model input not found: {}", detail_);
        case Kind::OutputNotFound: return fmt::format("Model output not found: {}", detail_);
        case Kind::TensorShape: return fmt::format("Failed to get tensor shape for input: {}", detail_);
    }
    return "ORT error";
}

// Includes the quoted detail for every kind, so it still tells the cause where message says only
// "I/O error".
std::string ParakeetError::debug() const {
    const char* name = "Ort";
    switch (kind_) {
        case Kind::Ort: name = "Ort"; break;
        case Kind::Io: name = "Io"; break;
        case Kind::Shape: name = "Shape"; break;
        case Kind::InputNotFound: name = "InputNotFound"; break;
        case Kind::OutputNotFound: name = "OutputNotFound"; break;
        case Kind::TensorShape: name = "TensorShape"; break;
    }
    return fmt::format("{}({})", name, sorvi::format::quoted(detail_));
}

}  // namespace tarsel

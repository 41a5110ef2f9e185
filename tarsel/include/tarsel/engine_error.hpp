#pragma once
// The error that crosses an engine's boundary: the family's own error, or a plain text for the
// few failures that have no variant of their own. Callers only format it.
#include <string>
#include <utility>
#include <variant>

namespace tarsel {

// The plain text of a load that a stop request ended between two of its sessions.
inline constexpr const char* kLoadStopped = "The model load was stopped";

template <typename FamilyError>
class EngineError {
public:
    EngineError() = default;
    EngineError(FamilyError error) : value_(std::move(error)) {}
    static EngineError text(std::string message) {
        EngineError e;
        e.value_ = std::move(message);
        return e;
    }

    // The family error, or nullptr for a plain text.
    const FamilyError* family() const { return std::get_if<FamilyError>(&value_); }
    std::string message() const {
        if (auto* e = family()) return e->message();
        return std::get<std::string>(value_);
    }

private:
    std::variant<std::string, FamilyError> value_;
};

}  // namespace tarsel

#pragma once
// Errors of the GigaAM engine.
#include <string>

namespace tarsel {

class GigaAMError {
public:
    enum class Kind { Ort, Shape, ModelNotFound, ModelNotLoaded };

    GigaAMError() = default;
    static GigaAMError ort(std::string cause) { return {Kind::Ort, std::move(cause)}; }
    static GigaAMError shape(std::string cause) { return {Kind::Shape, std::move(cause)}; }
    static GigaAMError model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
    static GigaAMError model_not_loaded() { return {Kind::ModelNotLoaded, {}}; }

    Kind kind() const { return kind_; }
    // The cause's text or the carried path; empty for ModelNotLoaded.
    const std::string& detail() const { return detail_; }
    // The Display text: what the user reads.
    std::string message() const;
    // The variant name with its payload, for logs.
    std::string debug() const;

private:
    GigaAMError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_ = Kind::Ort;
    std::string detail_;
};

}  // namespace tarsel

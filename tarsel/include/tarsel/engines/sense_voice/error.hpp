#pragma once
// Errors of the SenseVoice engine.
#include <string>

namespace tarsel {

class SenseVoiceError {
public:
    enum class Kind {
        Ort,
        Io,
        Shape,
        ModelNotFound,
        TokensNotFound,
        OutputNotFound,
        ModelNotLoaded,
        Metadata,
        UnknownLanguage,
    };

    SenseVoiceError() = default;
    static SenseVoiceError ort(std::string cause) { return {Kind::Ort, std::move(cause)}; }
    static SenseVoiceError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
    static SenseVoiceError shape(std::string cause) { return {Kind::Shape, std::move(cause)}; }
    static SenseVoiceError model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
    static SenseVoiceError tokens_not_found(std::string path) { return {Kind::TokensNotFound, std::move(path)}; }
    static SenseVoiceError output_not_found(std::string name) { return {Kind::OutputNotFound, std::move(name)}; }
    static SenseVoiceError model_not_loaded() { return {Kind::ModelNotLoaded, {}}; }
    static SenseVoiceError metadata(std::string text) { return {Kind::Metadata, std::move(text)}; }
    static SenseVoiceError unknown_language(std::string code) { return {Kind::UnknownLanguage, std::move(code)}; }

    Kind kind() const { return kind_; }
    // The cause's text or the carried text; empty for ModelNotLoaded.
    const std::string& detail() const { return detail_; }
    // The Display text: what the user reads.
    std::string message() const;
    // The variant name with its payload, for logs.
    std::string debug() const;

private:
    SenseVoiceError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_ = Kind::Ort;
    std::string detail_;
};

}  // namespace tarsel

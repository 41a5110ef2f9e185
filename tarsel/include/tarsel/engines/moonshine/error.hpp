/*
 * Carries a failure as a kind plus one payload: a text, or a number of seconds for a rejected
 * audio duration. The static factories pair each kind with its payload through the private
 * constructor, so callers cannot mix them freely.
 */
#pragma once
// Errors of the Moonshine engines (the plain and the streaming one share them).
#include <string>

namespace tarsel {

class MoonshineError {
public:
    // Decides how detail() is to be read: as a cause, a path, an output name or nothing.
    enum class Kind {
        Ort,
        Io,
        Shape,
        ModelNotFound,
        TokenizerNotFound,
        OutputNotFound,
        Tokenization,
        InvalidState,
        AudioDuration,
        ModelNotLoaded,
    };

    // Not a "no error" state: it reads as Ort with an empty detail.
    MoonshineError() = default;
    static MoonshineError ort(std::string cause) { return {Kind::Ort, std::move(cause)}; }
    static MoonshineError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
    static MoonshineError shape(std::string cause) { return {Kind::Shape, std::move(cause)}; }
    static MoonshineError model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
    static MoonshineError tokenizer_not_found(std::string path) { return {Kind::TokenizerNotFound, std::move(path)}; }
    static MoonshineError output_not_found(std::string name) { return {Kind::OutputNotFound, std::move(name)}; }
    static MoonshineError tokenization(std::string text) { return {Kind::Tokenization, std::move(text)}; }
    static MoonshineError invalid_state(std::string text) { return {Kind::InvalidState, std::move(text)}; }
    // The constructor takes no seconds, so they are set afterwards and detail_ stays empty.
    static MoonshineError audio_duration(float seconds) {
        MoonshineError e{Kind::AudioDuration, {}};
        e.seconds_ = seconds;
        return e;
    }
    static MoonshineError model_not_loaded() { return {Kind::ModelNotLoaded, {}}; }

    Kind kind() const { return kind_; }
    // The cause's text or the carried text; empty for AudioDuration and ModelNotLoaded.
    const std::string& detail() const { return detail_; }
    // AudioDuration only.
    float seconds() const { return seconds_; }
    std::string message() const;
    std::string debug() const;

private:
    // Must stay non-explicit, because the factories return braced lists that convert through it.
    MoonshineError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_ = Kind::Ort;
    std::string detail_;
    // Stays 0 for every kind but AudioDuration, so check kind() before using it.
    float seconds_ = 0.0f;
};

}  // namespace tarsel

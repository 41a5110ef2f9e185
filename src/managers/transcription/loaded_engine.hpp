#pragma once
// The one loaded recognition engine, whatever its family. Destroying it releases everything it
// owns (the ONNX engines log their own unloading); the transducer variant holds nothing, since
// that engine keeps its models inside its own module for the rest of the process.
#include <string_view>
#include <utility>
#include <variant>

#include "managers/transcription/whisper_engine.hpp"
#include "tarsel/engines/gigaam/engine.hpp"
#include "tarsel/engines/moonshine/engine.hpp"
#include "tarsel/engines/moonshine/streaming_engine.hpp"
#include "tarsel/engines/parakeet/engine.hpp"
#include "tarsel/engines/sense_voice/engine.hpp"

namespace sorvi::managers {

// The on-device transducer engine, reached through its C interface.
struct KestrowaveEngine {};

class LoadedEngine {
public:
    // In the order of the variants: Whisper, Parakeet (ONNX), Kestrowave, Moonshine,
    // MoonshineStreaming, SenseVoice, GigaAM.
    using Engine = std::variant<WhisperEngine, tarsel::ParakeetEngine, KestrowaveEngine, tarsel::MoonshineEngine,
                                tarsel::MoonshineStreamingEngine, tarsel::SenseVoiceEngine, tarsel::GigaAMEngine>;

    template <typename E>
    explicit LoadedEngine(E engine) : engine_(std::in_place_type<E>, std::move(engine)) {}

    LoadedEngine(LoadedEngine&&) noexcept = default;
    LoadedEngine& operator=(LoadedEngine&&) noexcept = default;

    Engine& engine() { return engine_; }
    const Engine& engine() const { return engine_; }

    template <typename E>
    E* get_if() {
        return std::get_if<E>(&engine_);
    }

    // "Whisper", "Parakeet", "Kestrowave", "Moonshine", "MoonshineStreaming", "SenseVoice", "GigaAM".
    std::string_view variant_name() const;

    // The engine's own unload: the Whisper engine forgets its path, frees its state and drops its
    // share of the context; the ONNX engines release their models; the transducer does nothing.
    void unload();

private:
    Engine engine_;
};

}  // namespace sorvi::managers

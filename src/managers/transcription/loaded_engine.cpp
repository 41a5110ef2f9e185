/*
 * Names the engine held in the variant and forwards unloading to it.
 */
#include "managers/transcription/loaded_engine.hpp"

#include "base/overloaded.hpp"

namespace sorvi::managers {

std::string_view LoadedEngine::variant_name() const {
    static constexpr std::string_view kNames[] = {"Whisper",           "Parakeet",   "Kestrowave", "Moonshine",
                                                  "MoonshineStreaming", "SenseVoice", "GigaAM"};
    // Proves equal counts only; the names must be kept in the variant's order by hand.
    static_assert(std::size(kNames) == std::variant_size_v<Engine>);
    return kNames[engine_.index()];
}

void LoadedEngine::unload() {
    // The exact overload wins over the generic one, so KestrowaveEngine needs no unload_model.
    std::visit(Overloaded{
                   [](KestrowaveEngine&) {},
                   [](auto& engine) { engine.unload_model(); },
               },
               engine_);
}

}  // namespace sorvi::managers

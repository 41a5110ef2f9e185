#include "managers/transcription/loaded_engine.hpp"

namespace sorvi::managers {

namespace {
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string_view LoadedEngine::variant_name() const {
    static constexpr std::string_view kNames[] = {"Whisper",           "Parakeet",   "Kestrowave", "Moonshine",
                                                  "MoonshineStreaming", "SenseVoice", "GigaAM"};
    static_assert(std::size(kNames) == std::variant_size_v<Engine>);
    return kNames[engine_.index()];
}

void LoadedEngine::unload() {
    std::visit(Overloaded{
                   [](KestrowaveEngine&) {},
                   [](auto& engine) { engine.unload_model(); },
               },
               engine_);
}

}  // namespace sorvi::managers

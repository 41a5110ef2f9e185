#pragma once
// One entry of the model catalogue, and the engine family that runs it. Plain values: the
// catalogue (model_manager.hpp) hands out copies, which never change when the catalogue does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvi::managers {

// Serialised as the variant name ("Whisper", ..., "GigaAM"), in this order.
enum class EngineType { Whisper, Parakeet, Moonshine, MoonshineStreaming, SenseVoice, GigaAM };

std::string_view engine_type_name(EngineType type);

struct ModelInfo {
    std::string id;           // catalogue key; also the value of the `selected_model` setting
    std::string name;         // display name
    std::string description;
    std::string filename;     // file, or folder when is_directory, inside the models folder
    std::optional<std::string> url;  // none: never downloaded by the model manager
    std::uint64_t size_mb = 0;       // approximate, in units of 2^20 bytes
    bool is_downloaded = false;
    bool is_downloading = false;
    std::uint64_t partial_size = 0;  // bytes of the ".partial" download file, 0 when none
    bool is_directory = false;       // delivered as a gzip-compressed tar archive
    EngineType engine_type = EngineType::Whisper;
    float accuracy_score = 0.0f;     // 0..1
    float speed_score = 0.0f;        // 0..1
    bool supports_translation = false;
    bool is_recommended = false;
    std::vector<std::string> supported_languages;  // empty: any language
    bool is_custom = false;          // discovered in the models folder, not built in

    bool operator==(const ModelInfo&) const = default;
};

// The debug rendering used in log lines: "ModelInfo { id: \"turbo\", ..., is_custom: false }",
// the 17 fields with their names in field order.
std::string debug_text(const ModelInfo& info);

// The front end's model record: the 17 keys in field order, every key present, `url` null when
// absent, `engine_type` as its variant name.
void to_json(nlohmann::ordered_json& out, const ModelInfo& info);
void to_json(nlohmann::json& out, const ModelInfo& info);
void to_json(nlohmann::ordered_json& out, EngineType type);
void to_json(nlohmann::json& out, EngineType type);

}  // namespace sorvi::managers

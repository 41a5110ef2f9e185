/*
 * Renders a ModelInfo as JSON and as log text, and names engine families through one table that
 * both forms use. write_info is a template, so the two nlohmann JSON types share a single list of
 * keys. That list and the one in debug_text are written out by hand, so a new field has to be
 * added to both.
 */
#include "managers/model/model_info.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "format/debug_format.hpp"

namespace sorvi::managers {

namespace {

// A new EngineType needs a row here and a larger array size; without one, engine_type_name falls
// back to "Whisper".
constexpr std::array<std::pair<EngineType, std::string_view>, 6> kEngineNames{{
    {EngineType::Whisper, "Whisper"},
    {EngineType::Parakeet, "Parakeet"},
    {EngineType::Moonshine, "Moonshine"},
    {EngineType::MoonshineStreaming, "MoonshineStreaming"},
    {EngineType::SenseVoice, "SenseVoice"},
    {EngineType::GigaAM, "GigaAM"},
}};

// The double whose shortest text is the float's shortest text, so 0.8f travels as 0.8 rather
// than as the widened 0.800000011920929.
double widen_score(float value) {
    // One byte is held back for the terminator, which to_chars does not write and strtod needs.
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
    if (ec != std::errc()) return value;
    *end = '\0';
    return std::strtod(buffer, nullptr);
}

// ordered_json keeps keys as inserted, so the order of these assignments is the order in the
// output; plain json sorts them.
template <typename J>
void write_info(J& out, const ModelInfo& info) {
    // Whatever the target held before is dropped, so no stale key survives.
    out = J::object();
    out["id"] = info.id;
    out["name"] = info.name;
    out["description"] = info.description;
    out["filename"] = info.filename;
    out["url"] = info.url ? J(*info.url) : J(nullptr);
    out["size_mb"] = info.size_mb;
    out["is_downloaded"] = info.is_downloaded;
    out["is_downloading"] = info.is_downloading;
    out["partial_size"] = info.partial_size;
    out["is_directory"] = info.is_directory;
    out["engine_type"] = engine_type_name(info.engine_type);
    out["accuracy_score"] = widen_score(info.accuracy_score);
    out["speed_score"] = widen_score(info.speed_score);
    out["supports_translation"] = info.supports_translation;
    out["is_recommended"] = info.is_recommended;
    out["supported_languages"] = info.supported_languages;
    out["is_custom"] = info.is_custom;
}

}  // namespace

std::string_view engine_type_name(EngineType type) {
    for (const auto& [value, name] : kEngineNames)
        if (value == type) return name;
    return "Whisper";  // unreachable for a declared variant
}

std::string debug_text(const ModelInfo& info) {
    std::string languages;
    // Gives "en", "de" for two codes; an empty list leaves nothing between the brackets.
    for (const auto& code : info.supported_languages)
        languages += (languages.empty() ? "" : ", ") + format::quoted(code);
    auto flag = [](bool value) { return value ? "true" : "false"; };
    // Doubled braces print as single ones. Arguments match placeholders by position alone, so two
    // swapped flags would compile and print wrongly.
    return fmt::format(
        "ModelInfo {{ id: {}, name: {}, description: {}, filename: {}, url: {}, size_mb: {}, is_downloaded: {}, "
        "is_downloading: {}, partial_size: {}, is_directory: {}, engine_type: {}, accuracy_score: {}, "
        "speed_score: {}, supports_translation: {}, is_recommended: {}, supported_languages: [{}], is_custom: {} }}",
        format::quoted(info.id), format::quoted(info.name), format::quoted(info.description),
        format::quoted(info.filename), format::option(info.url), info.size_mb, flag(info.is_downloaded),
        flag(info.is_downloading), info.partial_size, flag(info.is_directory), engine_type_name(info.engine_type),
        format::floating(info.accuracy_score), format::floating(info.speed_score), flag(info.supports_translation),
        flag(info.is_recommended), languages, flag(info.is_custom));
}

// nlohmann finds these overloads by argument type, which is what lets a ModelInfo or EngineType be
// assigned straight to a JSON value.
void to_json(nlohmann::ordered_json& out, const ModelInfo& info) { write_info(out, info); }
void to_json(nlohmann::json& out, const ModelInfo& info) { write_info(out, info); }
void to_json(nlohmann::ordered_json& out, EngineType type) { out = std::string(engine_type_name(type)); }
void to_json(nlohmann::json& out, EngineType type) { out = std::string(engine_type_name(type)); }

}  // namespace sorvi::managers

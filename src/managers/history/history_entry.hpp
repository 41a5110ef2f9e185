#pragma once
// One row of the history as the store reads it and the front end receives it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sorvi::managers {

struct HistoryEntry {
    std::int64_t id = 0;
    std::string file_name;    // the WAV recording inside the recordings folder
    std::int64_t timestamp = 0;  // Unix seconds, UTC
    bool saved = false;       // kept by the user, exempt from retention
    std::string title;
    std::string transcription_text;
    std::optional<std::string> post_processed_text;
    std::optional<std::string> post_process_prompt;

    bool operator==(const HistoryEntry&) const = default;
};

// Keys are the field names, in field order; an absent text is written as null, never left out.
void to_json(nlohmann::ordered_json& out, const HistoryEntry& entry);
void to_json(nlohmann::json& out, const HistoryEntry& entry);

}  // namespace sorvi::managers

/*
 * Turns a history row into JSON through one shared template, so that the ordered and the plain
 * JSON type receive the same keys and values.
 */
#include "managers/history/history_entry.hpp"

namespace sorvi::managers {

namespace {

template <typename J>
J optional_text(const std::optional<std::string>& text) {
    return text ? J(*text) : J(nullptr);
}

template <typename J>
void write_entry(J& out, const HistoryEntry& entry) {
    // Assignment order is the key order in ordered_json, which keeps insertion order; plain json
    // sorts its keys.
    out = J::object();
    out["id"] = entry.id;
    out["file_name"] = entry.file_name;
    out["timestamp"] = entry.timestamp;
    out["saved"] = entry.saved;
    out["title"] = entry.title;
    out["transcription_text"] = entry.transcription_text;
    out["post_processed_text"] = optional_text<J>(entry.post_processed_text);
    out["post_process_prompt"] = optional_text<J>(entry.post_process_prompt);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const HistoryEntry& entry) { write_entry(out, entry); }
void to_json(nlohmann::json& out, const HistoryEntry& entry) { write_entry(out, entry); }

}  // namespace sorvi::managers

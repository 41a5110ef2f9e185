#pragma once
// The events the core sends to the front end: one catalogue (name and payload type as the front
// end declares it) and one typed sender per event. Every sender of an event goes through its
// helper, so the payload's keys come in one fixed order and an absent value is written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvi::shell { class AppHandle; }

namespace sorvi::events {

using OrderedJson = nlohmann::ordered_json;

struct EventDescription {
    std::string_view name;          // kebab-case
    std::string_view payload_type;  // TypeScript type of the payload
};

inline constexpr std::string_view kSettingsChanged = "settings-changed";
inline constexpr std::string_view kCheckForUpdates = "check-for-updates";
inline constexpr std::string_view kModelStateChanged = "model-state-changed";
inline constexpr std::string_view kModelDownloadProgress = "model-download-progress";
inline constexpr std::string_view kModelDownloadComplete = "model-download-complete";
inline constexpr std::string_view kModelExtractionStarted = "model-extraction-started";
inline constexpr std::string_view kModelExtractionCompleted = "model-extraction-completed";
inline constexpr std::string_view kModelExtractionFailed = "model-extraction-failed";
inline constexpr std::string_view kModelDownloadCancelled = "model-download-cancelled";
inline constexpr std::string_view kModelDeleted = "model-deleted";
inline constexpr std::string_view kHistoryUpdated = "history-updated";
inline constexpr std::string_view kRecordingError = "recording-error";
inline constexpr std::string_view kPasteError = "paste-error";
inline constexpr std::string_view kShowOverlay = "show-overlay";
inline constexpr std::string_view kHideOverlay = "hide-overlay";
inline constexpr std::string_view kMicLevel = "mic-level";
inline constexpr std::string_view kFileTranscriptionProgress = "file-transcription-progress";
inline constexpr std::string_view kFormatTextProgress = "format-text-progress";
inline constexpr std::string_view kGruvoKeysEvent = "gruvo-keys-event";

// The 19 events in catalogue order.
const std::vector<EventDescription>& event_catalogue();

// Payload records (outside the command types), as the front end declares them, in catalogue order.
struct PayloadTypeDescription {
    std::string_view name;
    std::string_view declaration;  // the TypeScript object type
};
const std::vector<PayloadTypeDescription>& payload_types();

// ---- payload builders: keys in the order the front end documents, absent values as null.
OrderedJson settings_changed_payload(std::string_view setting, const OrderedJson& value,
                                     const std::optional<std::vector<std::string>>& reset_bindings = std::nullopt);
OrderedJson model_state_payload(std::string_view event_type, const std::optional<std::string>& model_id,
                                const std::optional<std::string>& model_name, const std::optional<std::string>& error);
OrderedJson download_progress_payload(std::string_view model_id, std::uint64_t downloaded, std::uint64_t total,
                                      double percentage);
OrderedJson extraction_failed_payload(std::string_view model_id, std::string_view error);
OrderedJson key_capture_payload(const std::vector<std::string>& modifiers, const std::optional<std::string>& key,
                                bool is_key_down, std::string_view hotkey_string);

// ---- senders: to every window's page and every listener of the core.
void emit_settings_changed(shell::AppHandle& app, std::string_view setting, const OrderedJson& value,
                           const std::optional<std::vector<std::string>>& reset_bindings = std::nullopt);
void emit_check_for_updates(shell::AppHandle& app);
void emit_model_state_changed(shell::AppHandle& app, std::string_view event_type,
                              const std::optional<std::string>& model_id, const std::optional<std::string>& model_name,
                              const std::optional<std::string>& error);
void emit_model_download_progress(shell::AppHandle& app, std::string_view model_id, std::uint64_t downloaded,
                                  std::uint64_t total, double percentage);
void emit_model_download_complete(shell::AppHandle& app, std::string_view model_id);
void emit_model_extraction_started(shell::AppHandle& app, std::string_view model_id);
void emit_model_extraction_completed(shell::AppHandle& app, std::string_view model_id);
void emit_model_extraction_failed(shell::AppHandle& app, std::string_view model_id, std::string_view error);
void emit_model_download_cancelled(shell::AppHandle& app, std::string_view model_id);
void emit_model_deleted(shell::AppHandle& app, std::string_view model_id);
void emit_history_updated(shell::AppHandle& app);
void emit_recording_error(shell::AppHandle& app, std::string_view error);
// A dictation's text did not reach the focused application; the payload says why and what to do.
void emit_paste_error(shell::AppHandle& app, std::string_view error);
void emit_show_overlay(shell::AppHandle& app, std::string_view state);
void emit_hide_overlay(shell::AppHandle& app);
void emit_mic_level(shell::AppHandle& app, const std::vector<float>& levels);
void emit_file_transcription_progress(shell::AppHandle& app, std::string_view stage);
void emit_format_text_progress(shell::AppHandle& app, std::string_view progress);
void emit_gruvo_keys_event(shell::AppHandle& app, const std::vector<std::string>& modifiers,
                           const std::optional<std::string>& key, bool is_key_down, std::string_view hotkey_string);

}  // namespace sorvi::events

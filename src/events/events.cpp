/*
 * Turns the core's notifications into JSON payloads and emits them through the application handle.
 * Each emit function either has a builder assemble an object or passes a plain value that converts
 * to JSON, and all of them end in send. Two static tables describe the same events and payloads
 * for the front end. The senders do not consult these tables, so a changed key or payload type has
 * to be changed in both places.
 */
#include "events/events.hpp"

#include "shell/app_shell.hpp"

namespace sorvi::events {

// A payload type is either written in place, as "number[]", or names an entry of payload_types.
// These are TypeScript spellings, not the "list<T>" texts of the command types. The entries hold
// views, which is sound because they point at constants and literals that live as long as the
// program.
const std::vector<EventDescription>& event_catalogue() {
    static const std::vector<EventDescription> catalogue{
        {kSettingsChanged, "SettingsChangedPayload"},
        {kCheckForUpdates, "null"},
        {kModelStateChanged, "ModelStateEvent"},
        {kModelDownloadProgress, "DownloadProgress"},
        {kModelDownloadComplete, "string"},
        {kModelExtractionStarted, "string"},
        {kModelExtractionCompleted, "string"},
        {kModelExtractionFailed, "ExtractionFailedPayload"},
        {kModelDownloadCancelled, "string"},
        {kModelDeleted, "string"},
        {kHistoryUpdated, "null"},
        {kRecordingError, "string"},
        {kPasteError, "string"},
        {kShowOverlay, "\"recording\" | \"transcribing\" | \"processing\""},
        {kHideOverlay, "null"},
        {kMicLevel, "number[]"},
        {kFileTranscriptionProgress, "\"loading\" | \"loading_model\" | \"transcribing\" | \"done\""},
        {kFormatTextProgress, "string"},
        {kGruvoKeysEvent, "KeyCaptureEvent"},
    };
    return catalogue;
}

// Each name here is used by one catalogue entry, and each declaration mirrors a builder below. The
// question mark on reset_bindings stands for a key that may be missing, while "string | null"
// stands for a key that is there with a null value.
const std::vector<PayloadTypeDescription>& payload_types() {
    static const std::vector<PayloadTypeDescription> types{
        {"SettingsChangedPayload", "{ setting: string; value: unknown; reset_bindings?: string[] }"},
        {"ModelStateEvent",
         "{ event_type: \"loading_started\" | \"loading_completed\" | \"loading_failed\" | \"unloaded\"; "
         "model_id: string | null; model_name: string | null; error: string | null }"},
        {"DownloadProgress", "{ model_id: string; downloaded: number; total: number; percentage: number }"},
        {"ExtractionFailedPayload", "{ model_id: string; error: string }"},
        {"KeyCaptureEvent", "{ modifiers: string[]; key: string | null; is_key_down: boolean; hotkey_string: string }"},
    };
    return types;
}

namespace {

// A default-constructed JSON value is null. An empty string that is present stays "" and does not
// become null.
OrderedJson optional_text(const std::optional<std::string>& value) { return value ? OrderedJson(*value) : OrderedJson(); }

// Taking the payload as OrderedJson lets callers pass nullptr, a string view or a vector of floats
// directly; the converted temporary lives until the call returns.
void send(shell::AppHandle& app, std::string_view event, const OrderedJson& payload) {
    // Both the name and the payload are converted to the types the handle takes, so the caller's
    // views are not passed on.
    app.emit(std::string(event), shell::Json(payload));
}

}  // namespace

// The value may be any JSON, which is why the front end sees it as unknown.
OrderedJson settings_changed_payload(std::string_view setting, const OrderedJson& value,
                                     const std::optional<std::vector<std::string>>& reset_bindings) {
    OrderedJson out = OrderedJson::object();
    out["setting"] = setting;
    out["value"] = value;
    // Absent means no key at all here, not null. An empty list that is present is still written,
    // as [].
    if (reset_bindings) out["reset_bindings"] = *reset_bindings;
    return out;
}

// The event type is copied unchecked, so callers have to pass one of the four texts that
// ModelStateEvent declares.
OrderedJson model_state_payload(std::string_view event_type, const std::optional<std::string>& model_id,
                                const std::optional<std::string>& model_name, const std::optional<std::string>& error) {
    OrderedJson out = OrderedJson::object();
    out["event_type"] = event_type;
    out["model_id"] = optional_text(model_id);
    out["model_name"] = optional_text(model_name);
    out["error"] = optional_text(error);
    return out;
}

// The percentage is the caller's own figure and is not derived from the two counts, so a total of
// 0 causes no division here.
OrderedJson download_progress_payload(std::string_view model_id, std::uint64_t downloaded, std::uint64_t total,
                                      double percentage) {
    OrderedJson out = OrderedJson::object();
    out["model_id"] = model_id;
    out["downloaded"] = downloaded;
    out["total"] = total;
    out["percentage"] = percentage;
    return out;
}

// The error is a required string, unlike the nullable one in the model state payload.
OrderedJson extraction_failed_payload(std::string_view model_id, std::string_view error) {
    OrderedJson out = OrderedJson::object();
    out["model_id"] = model_id;
    out["error"] = error;
    return out;
}

// With modifiers {"ctrl"}, no key, true and "ctrl" this gives modifiers ["ctrl"], key null,
// is_key_down true and hotkey_string "ctrl". No modifiers gives an empty array.
OrderedJson key_capture_payload(const std::vector<std::string>& modifiers, const std::optional<std::string>& key,
                                bool is_key_down, std::string_view hotkey_string) {
    OrderedJson out = OrderedJson::object();
    out["modifiers"] = modifiers;
    out["key"] = optional_text(key);
    out["is_key_down"] = is_key_down;
    out["hotkey_string"] = hotkey_string;
    return out;
}

void emit_settings_changed(shell::AppHandle& app, std::string_view setting, const OrderedJson& value,
                           const std::optional<std::vector<std::string>>& reset_bindings) {
    send(app, kSettingsChanged, settings_changed_payload(setting, value, reset_bindings));
}
// nullptr converts to JSON null, the payload the catalogue lists for events that carry no data.
void emit_check_for_updates(shell::AppHandle& app) { send(app, kCheckForUpdates, nullptr); }
void emit_model_state_changed(shell::AppHandle& app, std::string_view event_type,
                              const std::optional<std::string>& model_id, const std::optional<std::string>& model_name,
                              const std::optional<std::string>& error) {
    send(app, kModelStateChanged, model_state_payload(event_type, model_id, model_name, error));
}
void emit_model_download_progress(shell::AppHandle& app, std::string_view model_id, std::uint64_t downloaded,
                                  std::uint64_t total, double percentage) {
    send(app, kModelDownloadProgress, download_progress_payload(model_id, downloaded, total, percentage));
}
// The payload is the bare model id as a JSON string, not an object with a model_id key.
void emit_model_download_complete(shell::AppHandle& app, std::string_view model_id) {
    send(app, kModelDownloadComplete, model_id);
}
void emit_model_extraction_started(shell::AppHandle& app, std::string_view model_id) {
    send(app, kModelExtractionStarted, model_id);
}
void emit_model_extraction_completed(shell::AppHandle& app, std::string_view model_id) {
    send(app, kModelExtractionCompleted, model_id);
}
// Sends an object, unlike the other extraction events, because the error has to travel with the
// id.
void emit_model_extraction_failed(shell::AppHandle& app, std::string_view model_id, std::string_view error) {
    send(app, kModelExtractionFailed, extraction_failed_payload(model_id, error));
}
void emit_model_download_cancelled(shell::AppHandle& app, std::string_view model_id) {
    send(app, kModelDownloadCancelled, model_id);
}
void emit_model_deleted(shell::AppHandle& app, std::string_view model_id) { send(app, kModelDeleted, model_id); }
void emit_history_updated(shell::AppHandle& app) { send(app, kHistoryUpdated, nullptr); }
void emit_recording_error(shell::AppHandle& app, std::string_view error) { send(app, kRecordingError, error); }
void emit_paste_error(shell::AppHandle& app, std::string_view error) { send(app, kPasteError, error); }
// The state is not checked; the front end's type allows "recording", "transcribing" and
// "processing".
void emit_show_overlay(shell::AppHandle& app, std::string_view state) { send(app, kShowOverlay, state); }
void emit_hide_overlay(shell::AppHandle& app) { send(app, kHideOverlay, nullptr); }
// Becomes an array with one number per level, in the given order; an empty vector gives [].
void emit_mic_level(shell::AppHandle& app, const std::vector<float>& levels) { send(app, kMicLevel, levels); }
// As with the overlay state, the stage must be one of the texts listed in the catalogue, since
// nothing here rejects another.
void emit_file_transcription_progress(shell::AppHandle& app, std::string_view stage) {
    send(app, kFileTranscriptionProgress, stage);
}
void emit_format_text_progress(shell::AppHandle& app, std::string_view progress) {
    send(app, kFormatTextProgress, progress);
}
// The payload type is listed as KeyCaptureEvent, a name that differs from the event's own.
void emit_gruvo_keys_event(shell::AppHandle& app, const std::vector<std::string>& modifiers,
                           const std::optional<std::string>& key, bool is_key_down, std::string_view hotkey_string) {
    send(app, kGruvoKeysEvent, key_capture_payload(modifiers, key, is_key_down, hotkey_string));
}

}  // namespace sorvi::events

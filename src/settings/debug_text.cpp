/*
 * Builds the debug text of the settings records. The value overloads turn a field into text and
 * recurse through optionals, lists and maps; nested records come back in through to_debug_string.
 * Fields joins the names and texts into one braced record. The API key map takes a separate path
 * through masked, which keeps the key texts out of the result.
 */
#include "settings/debug_text.hpp"

#include <fmt/format.h>

#include "format/debug_format.hpp"

namespace sorvi::settings {

namespace {

// A string literal passed to value would land here, because pointer to bool is a standard
// conversion and beats the user-defined one to std::string. Pass a std::string for text.
std::string value(bool b) { return b ? "true" : "false"; }
std::string value(float f) { return format::floating(f); }
std::string value(double d) { return format::floating(d); }
// Integers need this exact type: a plain int converts equally well to bool, float, double and this
// one, so the call would be ambiguous and not compile.
std::string value(std::uint64_t n) { return fmt::format("{}", n); }
std::string value(const std::string& s) { return format::quoted(s); }
// Restricted to enums so that other types without an overload are not drawn in. A new enum needs
// an enum_debug_name that accepts it.
template <typename E>
    requires std::is_enum_v<E>
std::string value(E e) {
    return std::string(enum_debug_name(e));
}
// The record overloads let the container templates below print lists and maps of records with the
// same value call as plain fields.
std::string value(const ShortcutBinding& b) { return to_debug_string(b); }
std::string value(const LLMPrompt& p) { return to_debug_string(p); }
std::string value(const PostProcessProvider& p) { return to_debug_string(p); }
// Declared ahead of the definitions because the templates call one another, for example for an
// optional holding a vector. Argument-dependent lookup searches only std for a vector of strings,
// so an overload declared later in this namespace would not be found.
template <typename T>
std::string value(const std::optional<T>& o);
template <typename T>
std::string value(const std::vector<T>& list);
template <typename T>
std::string value(const std::map<std::string, T>& map);

template <typename T>
std::string value(const std::optional<T>& o) {
    // An optional bool holding true gives "Some(true)", which keeps a present but empty value
    // distinct from "None".
    return o ? "Some(" + value(*o) + ")" : std::string("None");
}
template <typename T>
std::string value(const std::vector<T>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The separator goes before every element but the first: 1 and 2 give "[1, 2]", an empty
        // list gives "[]".
        if (i) out += ", ";
        out += value(list[i]);
    }
    return out + "]";
}
template <typename T>
std::string value(const std::map<std::string, T>& map) {
    std::string out = "{";
    bool first = true;
    // std::map iterates in key order, so maps with equal contents give the same text whatever the
    // order of insertion.
    for (const auto& [k, v] : map) {
        if (!first) out += ", ";
        first = false;
        out += format::quoted(k) + ": " + value(v);
    }
    return out + "}";
}

// Provider ids stay readable, but the key text is never looked at. An empty key gets the mask as
// well, so the output does not tell which providers have a key set.
std::string masked(const TextMap& keys) {
    std::string out = "{";
    bool first = true;
    for (const auto& entry : keys) {
        if (!first) out += ", ";
        first = false;
        out += format::quoted(entry.first) + ": " + std::string(kApiKeyMask);
    }
    return out + "}";
}

// Builds "Name { a: 1, b: 2 }".
class Fields {
public:
    explicit Fields(std::string_view type) : out_(std::string(type) + " { ") {}
    // Writes the text as it stands, so callers format it first, with value or masked. Returning
    // the object allows the chained calls on a temporary, which lives until the end of the full
    // expression.
    Fields& add(std::string_view name, const std::string& text) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        out_ += text;
        return *this;
    }
    // Returns a new string and leaves out_ unclosed, so the result does not depend on the
    // temporary it was built from.
    std::string finish() { return out_ + " }"; }

private:
    std::string out_;
    bool first_ = true;
};

}  // namespace

std::string to_debug_string(const ShortcutBinding& b) {
    return Fields("ShortcutBinding")
        .add("id", value(b.id))
        .add("name", value(b.name))
        .add("description", value(b.description))
        .add("default_binding", value(b.default_binding))
        .add("current_binding", value(b.current_binding))
        .add("shortcut_type", value(b.shortcut_type))
        .finish();
}

// The prompt body is included in full length, so this text grows with the prompts a user has
// written.
std::string to_debug_string(const LLMPrompt& p) {
    return Fields("LLMPrompt").add("id", value(p.id)).add("name", value(p.name)).add("prompt", value(p.prompt)).finish();
}

std::string to_debug_string(const PostProcessProvider& p) {
    return Fields("PostProcessProvider")
        .add("id", value(p.id))
        .add("label", value(p.label))
        .add("base_url", value(p.base_url))
        .add("allow_base_url_edit", value(p.allow_base_url_edit))
        .add("models_endpoint", value(p.models_endpoint))
        .add("supports_structured_output", value(p.supports_structured_output))
        .finish();
}

// The names are plain literals with no tie to the members, and the fields appear in the order of
// the add calls. A member added to AppSettings stays out of the text, with no compile error, until
// it gets a line here. One that holds a secret needs masked or something like it, because value
// passes the text itself on to the output.
std::string to_debug_string(const AppSettings& s) {
    return Fields("AppSettings")
        .add("bindings", value(s.bindings))
        .add("push_to_talk", value(s.push_to_talk))
        .add("audio_feedback", value(s.audio_feedback))
        .add("audio_feedback_volume", value(s.audio_feedback_volume))
        .add("sound_theme", value(s.sound_theme))
        .add("start_hidden", value(s.start_hidden))
        .add("autostart_enabled", value(s.autostart_enabled))
        .add("update_checks_enabled", value(s.update_checks_enabled))
        .add("selected_model", value(s.selected_model))
        .add("always_on_microphone", value(s.always_on_microphone))
        .add("selected_microphone", value(s.selected_microphone))
        .add("clamshell_microphone", value(s.clamshell_microphone))
        .add("selected_output_device", value(s.selected_output_device))
        .add("translate_to_english", value(s.translate_to_english))
        .add("selected_language", value(s.selected_language))
        .add("overlay_position", value(s.overlay_position))
        .add("debug_mode", value(s.debug_mode))
        .add("log_level", value(s.log_level))
        .add("custom_words", value(s.custom_words))
        .add("model_unload_timeout", value(s.model_unload_timeout))
        .add("word_correction_threshold", value(s.word_correction_threshold))
        .add("history_limit", value(s.history_limit))
        .add("recording_retention_period", value(s.recording_retention_period))
        .add("paste_method", value(s.paste_method))
        .add("clipboard_handling", value(s.clipboard_handling))
        .add("auto_submit", value(s.auto_submit))
        .add("auto_submit_key", value(s.auto_submit_key))
        .add("post_process_enabled", value(s.post_process_enabled))
        .add("post_process_provider_id", value(s.post_process_provider_id))
        .add("post_process_providers", value(s.post_process_providers))
        .add("post_process_api_keys", masked(s.post_process_api_keys))
        .add("post_process_models", value(s.post_process_models))
        .add("post_process_prompts", value(s.post_process_prompts))
        .add("post_process_selected_prompt_id", value(s.post_process_selected_prompt_id))
        .add("mute_while_recording", value(s.mute_while_recording))
        .add("append_trailing_space", value(s.append_trailing_space))
        .add("app_language", value(s.app_language))
        .add("experimental_enabled", value(s.experimental_enabled))
        .add("keyboard_implementation", value(s.keyboard_implementation))
        .add("show_tray_icon", value(s.show_tray_icon))
        .add("paste_delay_ms", value(s.paste_delay_ms))
        .add("typing_tool", value(s.typing_tool))
        .add("external_script_path", value(s.external_script_path))
        .add("custom_filler_words", value(s.custom_filler_words))
        .finish();
}

}  // namespace sorvi::settings

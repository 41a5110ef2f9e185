/*
 * Defines the settings record as plain values, along with compile-time tables that turn
 * enumeration values into text and back. The lookup templates scan the table of the enumeration
 * they are given, so one row serves storing, logging and reading a value. AppSettings combines
 * these enumerations with the nested binding, prompt and provider records, and defaulted
 * comparison lets whole records be compared by value. Records share no state: changing a copy has
 * no effect on the stored settings until that copy is written through the store.
 */
#pragma once
// The user configuration record and its nested records and enumerations. A plain value:
// whoever reads it owns it; the store (settings_store.hpp) holds the only lasting copy.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace sorvi::settings {

using Json = nlohmann::json;

// Scoped, since names recur across these enumerations: None stands in three of them, Custom and
// Never in two each. A new value needs a row in its table below and a higher count there; without
// the row, enum_text returns an empty text for it.
enum class ShortcutType { None, RightOption, LeftOption, LeftControl, RightControl, Fn, RightCommand, RightShift, Custom };
enum class SoundTheme { Marimba, Pop, Custom };
enum class OverlayPosition { None, Top, Bottom };
// The underlying values run from 0 to 4, while the numbers accepted for a log level in JSON run
// from 1 to 5. A number is thus one more than the enumerator: 3 means Info, whose underlying value
// is 2. A plain cast would be off by one.
enum class LogLevel { Trace, Debug, Info, Warn, Error };
// Not in order of length: Sec5 comes after Hour1, so comparing two values with < does not compare
// their durations.
enum class ModelUnloadTimeout { Never, Immediately, Min2, Min5, Min10, Min15, Hour1, Sec5 };
enum class RecordingRetentionPeriod { Never, PreserveLimit, Days3, Weeks2, Months3 };
// None is not the first value here, unlike in ShortcutType and OverlayPosition, so a
// value-initialised PasteMethod is CtrlV.
enum class PasteMethod { CtrlV, Direct, None, ShiftInsert, CtrlShiftV, ExternalScript };
enum class ClipboardHandling { DontModify, CopyToClipboard };
enum class AutoSubmitKey { Enter, CtrlEnter, CmdEnter };
enum class KeyboardImplementation { Shell, GruvoKeys };
enum class TypingTool { Auto, Wtype, Kwtype, Dotool, Ydotool, Xdotool };

// One row per value, in declaration order: the value, its stored text and its debug name.
template <typename E>
struct EnumEntry {
    E value;
    // What the settings file holds for the value. After a change here, enum_from_text no longer
    // recognises values stored under the former text.
    std::string_view text;
    // Plays no part in enum_from_text, so changing it does not affect which stored values can be
    // read.
    std::string_view debug_name;
};

// Declared without a body, so a lookup on an enumeration that has no table fails to compile
// instead of finding nothing at run time.
template <typename E>
struct EnumTable;  // specialised below for every enumeration: `name` and `entries`

// Variadic because the preprocessor splits arguments at commas even inside braces: each row
// arrives as several arguments, and __VA_ARGS__ joins them again. #E makes `name` the type's name
// as written, such as "LogLevel".
#define SORVI_ENUM_TABLE(E, N, ...)                                          \
    template <>                                                              \
    struct EnumTable<E> {                                                    \
        static constexpr std::string_view name = #E;                         \
        static constexpr std::array<EnumEntry<E>, N> entries{{__VA_ARGS__}}; \
    };

// The count must match the rows. One row too many does not compile, but a count that is too high
// does: the spare entry is value-initialised, here ShortcutType::None with an empty text, and
// enum_from_text("") would then return None instead of nothing.
SORVI_ENUM_TABLE(ShortcutType, 9,
                 {ShortcutType::None, "none", "None"},
                 {ShortcutType::RightOption, "right_option", "RightOption"},
                 {ShortcutType::LeftOption, "left_option", "LeftOption"},
                 {ShortcutType::LeftControl, "left_control", "LeftControl"},
                 {ShortcutType::RightControl, "right_control", "RightControl"},
                 {ShortcutType::Fn, "fn", "Fn"},
                 {ShortcutType::RightCommand, "right_command", "RightCommand"},
                 {ShortcutType::RightShift, "right_shift", "RightShift"},
                 {ShortcutType::Custom, "custom", "Custom"})
SORVI_ENUM_TABLE(SoundTheme, 3,
                 {SoundTheme::Marimba, "marimba", "Marimba"},
                 {SoundTheme::Pop, "pop", "Pop"},
                 {SoundTheme::Custom, "custom", "Custom"})
SORVI_ENUM_TABLE(OverlayPosition, 3,
                 {OverlayPosition::None, "none", "None"},
                 {OverlayPosition::Top, "top", "Top"},
                 {OverlayPosition::Bottom, "bottom", "Bottom"})
SORVI_ENUM_TABLE(LogLevel, 5,
                 {LogLevel::Trace, "trace", "Trace"},
                 {LogLevel::Debug, "debug", "Debug"},
                 {LogLevel::Info, "info", "Info"},
                 {LogLevel::Warn, "warn", "Warn"},
                 {LogLevel::Error, "error", "Error"})
SORVI_ENUM_TABLE(ModelUnloadTimeout, 8,
                 {ModelUnloadTimeout::Never, "never", "Never"},
                 {ModelUnloadTimeout::Immediately, "immediately", "Immediately"},
                 {ModelUnloadTimeout::Min2, "min2", "Min2"},
                 {ModelUnloadTimeout::Min5, "min5", "Min5"},
                 {ModelUnloadTimeout::Min10, "min10", "Min10"},
                 {ModelUnloadTimeout::Min15, "min15", "Min15"},
                 {ModelUnloadTimeout::Hour1, "hour1", "Hour1"},
                 {ModelUnloadTimeout::Sec5, "sec5", "Sec5"})
SORVI_ENUM_TABLE(RecordingRetentionPeriod, 5,
                 {RecordingRetentionPeriod::Never, "never", "Never"},
                 {RecordingRetentionPeriod::PreserveLimit, "preserve_limit", "PreserveLimit"},
                 {RecordingRetentionPeriod::Days3, "days3", "Days3"},
                 {RecordingRetentionPeriod::Weeks2, "weeks2", "Weeks2"},
                 {RecordingRetentionPeriod::Months3, "months3", "Months3"})
SORVI_ENUM_TABLE(PasteMethod, 6,
                 {PasteMethod::CtrlV, "ctrl_v", "CtrlV"},
                 {PasteMethod::Direct, "direct", "Direct"},
                 {PasteMethod::None, "none", "None"},
                 {PasteMethod::ShiftInsert, "shift_insert", "ShiftInsert"},
                 {PasteMethod::CtrlShiftV, "ctrl_shift_v", "CtrlShiftV"},
                 {PasteMethod::ExternalScript, "external_script", "ExternalScript"})
SORVI_ENUM_TABLE(ClipboardHandling, 2,
                 {ClipboardHandling::DontModify, "dont_modify", "DontModify"},
                 {ClipboardHandling::CopyToClipboard, "copy_to_clipboard", "CopyToClipboard"})
SORVI_ENUM_TABLE(AutoSubmitKey, 3,
                 {AutoSubmitKey::Enter, "enter", "Enter"},
                 {AutoSubmitKey::CtrlEnter, "ctrl_enter", "CtrlEnter"},
                 {AutoSubmitKey::CmdEnter, "cmd_enter", "CmdEnter"})
SORVI_ENUM_TABLE(KeyboardImplementation, 2,
                 {KeyboardImplementation::Shell, "shell", "Shell"},
                 {KeyboardImplementation::GruvoKeys, "gruvo_keys", "GruvoKeys"})
SORVI_ENUM_TABLE(TypingTool, 6,
                 {TypingTool::Auto, "auto", "Auto"},
                 {TypingTool::Wtype, "wtype", "Wtype"},
                 {TypingTool::Kwtype, "kwtype", "Kwtype"},
                 {TypingTool::Dotool, "dotool", "Dotool"},
                 {TypingTool::Ydotool, "ydotool", "Ydotool"},
                 {TypingTool::Xdotool, "xdotool", "Xdotool"})

#undef SORVI_ENUM_TABLE

// The stored snake_case text of a value ("right_command").
template <typename E>
constexpr std::string_view enum_text(E value) {
    // A linear scan, short because the largest table has nine rows. The view returned refers to a
    // string literal, so it stays valid for the whole run of the program.
    for (const auto& entry : EnumTable<E>::entries)
        if (entry.value == value) return entry.text;
    // Reached only by a value without a row, such as an integer cast from outside the enumeration;
    // the caller gets an empty view, not an error.
    return {};
}

// The name log lines print for a value ("RightCommand").
template <typename E>
constexpr std::string_view enum_debug_name(E value) {
    for (const auto& entry : EnumTable<E>::entries)
        if (entry.value == value) return entry.debug_name;
    // Empty for a value without a row, as in enum_text.
    return {};
}

// Exact, case-sensitive match of a stored text; nothing for any other text.
template <typename E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
    // For SoundTheme, "pop" gives Pop, while "Pop" matches no row because the debug name is not
    // looked at.
    for (const auto& entry : EnumTable<E>::entries)
        if (entry.text == text) return entry.value;
    return std::nullopt;
}

struct ShortcutBinding {
    std::string id;
    std::string name;
    std::string description;
    std::string default_binding;
    std::string current_binding;
    // Set explicitly because value-initialisation would give None, the first enumerator.
    ShortcutType shortcut_type = ShortcutType::Custom;

    bool operator==(const ShortcutBinding&) const = default;
};

struct LLMPrompt {
    std::string id;
    std::string name;
    std::string prompt;  // "${output}" marks where the transcript goes

    bool operator==(const LLMPrompt&) const = default;
};

struct PostProcessProvider {
    // The key under which this provider's entry stands in post_process_api_keys; changing it
    // separates the provider from its key.
    std::string id;
    std::string label;
    std::string base_url;
    bool allow_base_url_edit = false;
    // Absent and empty are different values: nullopt appears as null in the front-end form, and ==
    // tells it from an empty text.
    std::optional<std::string> models_endpoint;
    bool supports_structured_output = false;

    bool operator==(const PostProcessProvider&) const = default;
};

using BindingMap = std::map<std::string, ShortcutBinding>;
using TextMap = std::map<std::string, std::string>;

// The feedback volume as it is stored and played: 0 (silent) to 1 (the sound as recorded). A
// larger factor would play the sound clipped at full scale, far louder than any choice the page
// offers; what is not a number counts as silent.
float clamp_feedback_volume(float volume);

// Member defaults are those of a value-initialised record; the program's defaults come from
// `get_default_settings` (defaults.hpp).
struct AppSettings {
    // Order matters from here on: the front-end form lists the 44 fields in declaration order, so
    // a field moved here has to move there as well.
    BindingMap bindings;
    bool push_to_talk = true;
    bool audio_feedback = true;
    // The member itself enforces no range: assigning 1.5 keeps 1.5 unless the value goes through
    // clamp_feedback_volume first.
    float audio_feedback_volume = 0.5f;  // 0..1, see clamp_feedback_volume
    SoundTheme sound_theme = SoundTheme::Marimba;
    bool start_hidden = false;
    bool autostart_enabled = false;
    bool update_checks_enabled = true;
    std::string selected_model;
    bool always_on_microphone = false;
    std::optional<std::string> selected_microphone;
    std::optional<std::string> clamshell_microphone;
    std::optional<std::string> selected_output_device;
    bool translate_to_english = false;
    std::string selected_language = "auto";
    OverlayPosition overlay_position = OverlayPosition::Bottom;
    bool debug_mode = false;
    LogLevel log_level = LogLevel::Debug;
    std::vector<std::string> custom_words;
    ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::Never;
    double word_correction_threshold = 0.18;
    std::uint64_t history_limit = 20;
    RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::Weeks2;
    PasteMethod paste_method = PasteMethod::CtrlV;
    ClipboardHandling clipboard_handling = ClipboardHandling::DontModify;
    bool auto_submit = false;
    AutoSubmitKey auto_submit_key = AutoSubmitKey::Enter;
    bool post_process_enabled = false;
    // Names a provider by id, but post_process_providers starts empty, so in a value-initialised
    // record this id matches no entry. Code that looks it up must allow for that.
    std::string post_process_provider_id = "apple_intelligence";
    std::vector<PostProcessProvider> post_process_providers;
    // The stored value keeps the ids with empty texts, so an empty text found in the file does not
    // show that no key exists; the credential store has to be asked.
    TextMap post_process_api_keys;  // secrets: never stored in the settings file or logged
    // Not blanked on storing, unlike the map above, so nothing secret belongs here.
    TextMap post_process_models;
    std::vector<LLMPrompt> post_process_prompts;
    // Nothing in this type ties it to post_process_prompts: after a prompt is removed, the id can
    // name an entry that is gone.
    std::optional<std::string> post_process_selected_prompt_id;
    bool mute_while_recording = false;
    bool append_trailing_space = false;
    std::string app_language;
    bool experimental_enabled = false;
    // Differs from the first enumerator, Shell, which value-initialising the enumeration alone
    // would give.
    KeyboardImplementation keyboard_implementation = KeyboardImplementation::GruvoKeys;
    bool show_tray_icon = true;
    std::uint64_t paste_delay_ms = 60;
    TypingTool typing_tool = TypingTool::Auto;
    std::optional<std::string> external_script_path;
    // Has three states: absent, an empty list, and a list with words. Absent and empty compare
    // unequal, so code that reads it must not treat one as the other.
    std::optional<std::vector<std::string>> custom_filler_words;

    // Compares every member, API keys included, so a record with its keys filled in differs from
    // the same record with blanked ones. Floating-point members compare exactly, and a NaN in one
    // makes a record unequal even to itself.
    bool operator==(const AppSettings&) const = default;

    // The stored JSON value: every object keyed in ascending order (serialization.cpp).
    Json serialize() const;
    // Reads a JSON value; the error text names the first fault found.
    static Result<AppSettings> deserialize(const Json& value);
};

}  // namespace sorvi::settings

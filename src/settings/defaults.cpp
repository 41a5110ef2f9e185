/*
 * Builds the configuration the program starts from and picks the interface language out of the
 * session's environment. get_default_settings gathers the pieces: bindings and prompt from here,
 * the provider list with its key and model maps from providers.cpp, and the language through
 * default_app_language. That last path runs from the locale variables through
 * system_preferred_languages to app_language_from_preferred, which falls back to "en". Nothing is
 * cached between calls, so a changed environment shows up in the next record built.
 */
#include "settings/defaults.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "settings/providers.hpp"

namespace sorvi::settings {

namespace {

ShortcutBinding make_binding(std::string id, std::string name, std::string description, std::string binding,
                             ShortcutType type) {
    ShortcutBinding b;
    b.id = std::move(id);
    b.name = std::move(name);
    b.description = std::move(description);
    // Copied here and moved on the next line; with the two swapped, default_binding would be
    // filled from a moved-from string.
    b.default_binding = binding;
    b.current_binding = std::move(binding);
    b.shortcut_type = type;
    return b;
}

constexpr std::string_view kDefaultPrompt =
    "Clean this transcript:\n"
    "1. Fix spelling, capitalization, and punctuation errors\n"
    "2. Convert number words to digits (twenty-five \u2192 25, ten percent \u2192 10%, five dollars \u2192 $5)\n"
    "3. Replace spoken punctuation with symbols (period \u2192 ., comma \u2192 ,, question mark \u2192 ?)\n"
    "4. Remove filler words (um, uh, like as filler)\n"
    "5. Keep the language in the original version (if it was french, keep it in french for example)\n"
    "\n"
    "Preserve exact meaning and word order. Do not paraphrase or reorder content.\n"
    "\n"
    "Return only the cleaned transcript.\n"
    "\n"
    "Transcript:\n"
    "${output}";

// The lead byte gives the sequence length and the top bits of the code point, and each
// continuation byte adds six more: C3 A9 starts at 3 and becomes (3 << 6) | 0x29 = 0xE9. An empty
// string passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        char32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // Has to precede the loop below, which reads the continuation bytes without a bound of its
        // own.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by sequence length, so entries 0 and 1 are padding. A code point under its
        // minimum was written with more bytes than it needs: C0 80 decodes to 0, below 0x80, and
        // is refused.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// "pt_BR.UTF-8@euro" -> "pt_BR".
std::string strip_locale_suffixes(std::string_view locale) {
    // Without either character `end` is npos and substr keeps the whole text.
    auto end = locale.find_first_of(".@");
    return std::string(locale.substr(0, end));
}

// Suffixes are dropped first, so "C.UTF-8" counts as the C locale; so does an empty text, meaning
// no locale was set.
bool is_c_locale(std::string_view locale) {
    auto base = strip_locale_suffixes(locale);
    return base.empty() || base == "C" || base == "POSIX";
}

// Unset and empty variables both come back as "", which lets the locale lookup pass over either
// with one test.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

BindingMap default_bindings() {
    BindingMap map;
    // Elements of an initializer list are const, so each is taken by value to get a copy that can
    // be moved into the map.
    for (auto b : {make_binding("transcribe", "Transcribe", "Converts your speech into text.", "command_right",
                                ShortcutType::RightCommand),
                   make_binding("transcribe_with_post_process", "Transcribe with Post-Processing",
                                "Converts your speech into text and applies AI post-processing.",
                                "option+shift+space", ShortcutType::Custom),
                   make_binding("cancel", "Cancel", "Cancels the current recording.", "escape",
                                ShortcutType::Custom)}) {
        auto id = b.id;
        map.emplace(std::move(id), std::move(b));
    }
    return map;
}

std::vector<LLMPrompt> default_post_process_prompts() {
    return {LLMPrompt{"default_improve_transcriptions", "Improve Transcriptions", std::string(kDefaultPrompt)}};
}

std::string app_language_from_preferred(const std::vector<std::string>& preferred) {
    // Only the first entry is considered: when it is empty or malformed the result is "en", even
    // if later entries are usable.
    if (preferred.empty() || preferred.front().empty() || !valid_utf8(preferred.front())) return "en";
    std::string language = preferred.front();
    std::replace(language.begin(), language.end(), '_', '-');
    return language;
}

std::vector<std::string> system_preferred_languages() {
    // gettext's order: the messages locale decides whether translations apply at all, and
    // LANGUAGE, when set, lists the preferred languages in order.
    std::string locale = env("LC_ALL");
    if (locale.empty()) locale = env("LC_MESSAGES");
    if (locale.empty()) locale = env("LANG");
    // Checked before LANGUAGE is read, so a C locale yields an empty list whatever LANGUAGE holds.
    if (is_c_locale(locale)) return {};
    std::vector<std::string> out;
    const std::string language = env("LANGUAGE");
    std::string_view rest = language;
    // Splits at colons and skips empty entries: "de_AT.UTF-8:de::en" gives de_AT, de, en.
    while (!rest.empty()) {
        auto colon = rest.find(':');
        auto entry = strip_locale_suffixes(rest.substr(0, colon));
        if (!entry.empty()) out.push_back(std::move(entry));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    // Reached when LANGUAGE is unset or has no usable entry. The stripped locale can't be empty
    // here, because is_c_locale has already ruled that out.
    if (out.empty()) out.push_back(strip_locale_suffixes(locale));
    return out;
}

std::string default_app_language() { return app_language_from_preferred(system_preferred_languages()); }

// AppSettings::deserialize also takes its fallback values from here, so a change affects stored
// records that lack the field as well as new ones. push_to_talk is the exception, since the reader
// overrides it.
AppSettings get_default_settings() {
    AppSettings s;
    s.bindings = default_bindings();
    s.push_to_talk = true;
    s.audio_feedback = true;
    s.audio_feedback_volume = 0.5f;
    s.sound_theme = SoundTheme::Marimba;
    s.start_hidden = false;
    s.autostart_enabled = false;
    s.update_checks_enabled = true;
    s.selected_model = "";
    s.always_on_microphone = false;
    s.selected_microphone = std::nullopt;
    s.clamshell_microphone = std::nullopt;
    s.selected_output_device = std::nullopt;
    s.translate_to_english = false;
    s.selected_language = "auto";
    s.overlay_position = OverlayPosition::Bottom;
    s.debug_mode = false;
    s.log_level = LogLevel::Debug;
    s.custom_words = {};
    s.model_unload_timeout = ModelUnloadTimeout::Never;
    s.word_correction_threshold = 0.18;
    s.history_limit = 20;
    s.recording_retention_period = RecordingRetentionPeriod::Weeks2;
    s.paste_method = PasteMethod::CtrlV;
    s.clipboard_handling = ClipboardHandling::DontModify;
    s.auto_submit = false;
    s.auto_submit_key = AutoSubmitKey::Enter;
    s.post_process_enabled = false;
    // Has to name an id from default_post_process_providers, as the key and model maps are keyed
    // by the same ids.
    s.post_process_provider_id = "apple_intelligence";
    s.post_process_providers = default_post_process_providers();
    s.post_process_api_keys = default_post_process_api_keys();
    s.post_process_models = default_post_process_models();
    s.post_process_prompts = default_post_process_prompts();
    s.post_process_selected_prompt_id = std::nullopt;
    s.mute_while_recording = false;
    s.append_trailing_space = false;
    s.app_language = default_app_language();
    s.experimental_enabled = false;
    s.keyboard_implementation = KeyboardImplementation::GruvoKeys;
    s.show_tray_icon = true;
    s.paste_delay_ms = 60;
    s.typing_tool = TypingTool::Auto;
    s.external_script_path = std::nullopt;
    s.custom_filler_words = std::nullopt;
    return s;
}

}  // namespace sorvi::settings

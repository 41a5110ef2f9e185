/*
 * Each setter here hands its value to update and returns at once when the save fails, so events,
 * tray calls, launcher changes and shortcut registration run only for a value that was stored.
 * Text for an enumerated setting is resolved before the save, so unknown text still ends in
 * success with the default stored. The paste delay is checked up front and refused when out of
 * range, while the volume is adjusted during the save. Where a follow-up reports a failure, it is
 * logged or dropped and the command still succeeds, because the record already holds the new
 * value.
 */
#include "commands/settings_commands.hpp"

#include <functional>

#include <fmt/format.h>

#include "autostart/autostart.hpp"
#include "events/events.hpp"
#include "log/log.hpp"
#include "overlay/placement.hpp"
#include "settings/settings_store.hpp"
#include "shell/desktop_facilities.hpp"
#include "settings/types.hpp"
#include "shortcut/registration.hpp"
#include "tray/tray.hpp"
#include "tray/tray_menu.hpp"

namespace sorvi::commands {

namespace {

// The tray setter's info line below does not use this target; it logs under sorvi_app_lib::tray.
constexpr std::string_view kSettingsCommandsTarget = "sorvi_app_lib::shortcut";

using settings::AppSettings;

// One locked read-change-write, so two commands changing different fields lose neither change.
// A settings file that could not be written fails the command: the change is not kept, and the
// page shows why and what is stored. A key the credential store refuses is only logged, as the
// rest of the record is stored regardless: a plain setter has changed its field either way.
Status update(shell::AppHandle& app, const std::function<void(AppSettings&)>& change) {
    // The setters pass lambdas that capture their locals by reference, so `change` is valid only
    // while this call runs and must not be kept for later.
    return settings::update_setting_field(app, change);
}

// The stored value for `text`, else the fall-back with the warning naming the received text.
template <typename E>
E enum_or_fallback(const std::string& text, E fallback, fmt::format_string<const std::string&> warning) {
    // E cannot be deduced from the text, so it is named explicitly here and follows from
    // `fallback` at the call. A paste method of 'xyz', which matches no stored value, logs
    // "Invalid paste method 'xyz', defaulting to ctrl_v" and yields CtrlV.
    if (auto value = settings::enum_from_text<E>(text)) return *value;
    // The message is formatted first and handed over as an argument to "{}", so braces inside the
    // received text are not read as placeholders. Each `warning` literal needs a place for the one
    // string, which fmt checks against the argument type.
    log::warn(kSettingsCommandsTarget, "{}", fmt::format(warning, text));
    return fallback;
}

}  // namespace

Result<void> change_audio_feedback_setting(shell::AppHandle& app, bool enabled) {
    // The shape shared by the plain setters: `saved` exists only within the if, carries the
    // store's error to the caller when the update failed, and is dropped on success.
    if (auto saved = update(app, [&](AppSettings& s) { s.audio_feedback = enabled; }); !saved) return saved;
    return {};
}

Result<void> change_audio_feedback_volume_setting(shell::AppHandle& app, float volume) {
    // The record may end up with a different number than the one received, and the caller is not
    // told; an unsuitable volume is adjusted here, not refused as a paste delay would be.
    if (auto saved = update(app, [&](AppSettings& s) { s.audio_feedback_volume = settings::clamp_feedback_volume(volume); });
        !saved)
        return saved;
    return {};
}

Result<void> change_sound_theme_setting(shell::AppHandle& app, std::string theme) {
    // Resolved before the update, so the warning is logged outside the locked step. Unknown text
    // replaces the theme stored so far with Marimba; it does not leave the old one in place.
    const auto value =
        enum_or_fallback(theme, settings::SoundTheme::Marimba, "Invalid sound theme '{}', defaulting to marimba");
    if (auto saved = update(app, [&](AppSettings& s) { s.sound_theme = value; }); !saved) return saved;
    return {};
}

Result<void> change_start_hidden_setting(shell::AppHandle& app, bool enabled) {
    if (auto saved = update(app, [&](AppSettings& s) { s.start_hidden = enabled; }); !saved) return saved;
    // Sent only after the save, so a listener that reads the settings on this event finds the new
    // value already stored. The key is the field's name as text and must change together with it.
    events::emit_settings_changed(app, "start_hidden", enabled);
    return {};
}

Result<void> change_autostart_setting(shell::AppHandle& app, bool enabled) {
    // The wish is stored before the launcher is touched. With enabled = true and a launcher that
    // fails, the record says true, the log holds the warning, the event carries true and the
    // command succeeds.
    if (auto saved = update(app, [&](AppSettings& s) { s.autostart_enabled = enabled; }); !saved) return saved;
    // The answer stays null and the event goes out either way; the cause is kept in the log.
    if (auto launcher = app.try_state<autostart::LaunchAtLogin>()) {
        const Status changed = enabled ? launcher->enable() : launcher->disable();
        if (!changed) log::warn(kSettingsCommandsTarget, "Failed to change launch at login: {}", changed.error());
    } else {
        log::warn(kSettingsCommandsTarget, "Failed to change launch at login: no launch-at-login service");
    }
    events::emit_settings_changed(app, "autostart_enabled", enabled);
    return {};
}

Result<void> change_translate_to_english_setting(shell::AppHandle& app, bool enabled) {
    if (auto saved = update(app, [&](AppSettings& s) { s.translate_to_english = enabled; }); !saved) return saved;
    return {};
}

Result<void> change_selected_language_setting(shell::AppHandle& app, std::string language) {
    // Any text is stored as received; this setter does not compare it with a list of languages.
    if (auto saved = update(app, [&](AppSettings& s) { s.selected_language = language; }); !saved) return saved;
    return {};
}

Result<void> change_overlay_position_setting(shell::AppHandle& app, std::string position) {
    const auto value = enum_or_fallback(position, settings::OverlayPosition::Bottom,
                                        "Invalid overlay position '{}', defaulting to bottom");
    if (auto saved = update(app, [&](AppSettings& s) { s.overlay_position = value; }); !saved) return saved;
    // This call receives only the app and no position, so the new value has to be in the record
    // before it runs.
    overlay::update_overlay_position(app);
    return {};
}

Result<void> change_debug_mode_setting(shell::AppHandle& app, bool enabled) {
    if (auto saved = update(app, [&](AppSettings& s) { s.debug_mode = enabled; }); !saved) return saved;
    events::emit_settings_changed(app, "debug_mode", enabled);
    return {};
}

Result<void> change_word_correction_threshold_setting(shell::AppHandle& app, double threshold) {
    // The number is stored as received; unlike the volume and the paste delay, it is neither
    // adjusted nor refused here.
    if (auto saved = update(app, [&](AppSettings& s) { s.word_correction_threshold = threshold; }); !saved) return saved;
    return {};
}

Result<void> change_paste_method_setting(shell::AppHandle& app, std::string method) {
    const auto value =
        enum_or_fallback(method, settings::PasteMethod::CtrlV, "Invalid paste method '{}', defaulting to ctrl_v");
    if (auto saved = update(app, [&](AppSettings& s) { s.paste_method = value; }); !saved) return saved;
    return {};
}

// This limits what is offered, not what can be stored: change_typing_tool_setting accepts any text
// that names a TypingTool value.
std::vector<std::string> get_available_typing_tools() { return {"auto"}; }

Result<void> change_typing_tool_setting(shell::AppHandle& app, std::string tool) {
    const auto value =
        enum_or_fallback(tool, settings::TypingTool::Auto, "Invalid typing tool '{}', defaulting to auto");
    if (auto saved = update(app, [&](AppSettings& s) { s.typing_tool = value; }); !saved) return saved;
    return {};
}

Result<void> change_external_script_path_setting(shell::AppHandle& app, std::optional<std::string> path) {
    // The path is only stored; whether a file exists there is not looked at in this command.
    if (auto saved = update(app, [&](AppSettings& s) { s.external_script_path = path; }); !saved) return saved;
    return {};
}

Result<void> change_clipboard_handling_setting(shell::AppHandle& app, std::string handling) {
    const auto value = enum_or_fallback(handling, settings::ClipboardHandling::DontModify,
                                        "Invalid clipboard handling '{}', defaulting to dont_modify");
    if (auto saved = update(app, [&](AppSettings& s) { s.clipboard_handling = value; }); !saved) return saved;
    return {};
}

Result<void> change_auto_submit_setting(shell::AppHandle& app, bool enabled) {
    if (auto saved = update(app, [&](AppSettings& s) { s.auto_submit = enabled; }); !saved) return saved;
    return {};
}

Result<void> change_auto_submit_key_setting(shell::AppHandle& app, std::string key) {
    const auto value =
        enum_or_fallback(key, settings::AutoSubmitKey::Enter, "Invalid auto submit key '{}', defaulting to enter");
    if (auto saved = update(app, [&](AppSettings& s) { s.auto_submit_key = value; }); !saved) return saved;
    return {};
}

Result<void> change_post_process_enabled_setting(shell::AppHandle& app, bool enabled) {
    // A copy of the whole record, taken inside the locked step, so the bindings used below belong
    // to the same state in which the flag was saved. Reading the settings again afterwards could
    // pick up another command's change.
    AppSettings written;
    if (auto saved = update(app, [&](AppSettings& s) {
            s.post_process_enabled = enabled;
            written = s;
        });
        !saved)
        return saved;
    // Only these two bindings depend on the flag. One that is absent from the record is skipped,
    // and the loop goes on with the other.
    for (const char* id : {"transcribe_with_post_process", "transcribe_with_post_process_2"}) {
        auto it = written.bindings.find(id);
        if (it == written.bindings.end()) continue;
        const auto& binding = it->second;
        // A binding without keys, or of type None, has nothing to register, so it is passed over
        // both when enabling and when disabling.
        if (binding.current_binding.empty() || binding.shortcut_type == settings::ShortcutType::None) continue;
        // A failure leaves that binding as it was and the next one is still handled.
        (void)(enabled ? shortcut::register_shortcut(app, binding) : shortcut::unregister_shortcut(app, binding));
    }
    return {};
}

Result<void> change_experimental_enabled_setting(shell::AppHandle& app, bool enabled) {
    if (auto saved = update(app, [&](AppSettings& s) { s.experimental_enabled = enabled; }); !saved) return saved;
    return {};
}

Result<void> update_custom_words(shell::AppHandle& app, std::vector<std::string> words) {
    // The list is replaced as a whole, not merged: words left out by the caller are gone, and an
    // empty list clears them all.
    if (auto saved = update(app, [&](AppSettings& s) { s.custom_words = words; }); !saved) return saved;
    return {};
}

Result<void> change_mute_while_recording_setting(shell::AppHandle& app, bool enabled) {
    if (auto saved = update(app, [&](AppSettings& s) { s.mute_while_recording = enabled; }); !saved) return saved;
    return {};
}

Result<void> change_append_trailing_space_setting(shell::AppHandle& app, bool enabled) {
    if (auto saved = update(app, [&](AppSettings& s) { s.append_trailing_space = enabled; }); !saved) return saved;
    return {};
}

Result<void> change_app_language_setting(shell::AppHandle& app, std::string language) {
    // The menu call below is handed `language` directly, so it does not depend on reading the
    // setting back.
    if (auto saved = update(app, [&](AppSettings& s) { s.app_language = language; }); !saved) return saved;
    // A program running without a tray has no menu to rebuild.
    if (app.try_state<shell::TrayIcon>()) tray::build_tray_menu(app, tray::TrayIconState::Idle, language);
    return {};
}

Result<void> change_update_checks_setting(shell::AppHandle& app, bool enabled) {
    if (auto saved = update(app, [&](AppSettings& s) { s.update_checks_enabled = enabled; }); !saved) return saved;
    events::emit_settings_changed(app, "update_checks_enabled", enabled);
    return {};
}

Result<void> change_show_tray_icon_setting(shell::AppHandle& app, bool enabled) {
    if (auto saved = update(app, [&](AppSettings& s) { s.show_tray_icon = enabled; }); !saved) return saved;
    // Without an icon the choice is still stored and the command succeeds; only the visibility
    // call is left out.
    if (app.try_state<shell::TrayIcon>())
        tray::set_tray_visibility(app, enabled);
    else
        log::info("sorvi_app_lib::tray", "No tray icon to show or hide");
    return {};
}

Result<void> change_paste_delay_ms_setting(shell::AppHandle& app, std::size_t ms) {
    // Both ends are allowed: 10 and 200 pass, while 9 returns "Paste delay must be between 10 and
    // 200 ms, got 9". The test comes before the update, so a refused value never reaches the
    // store.
    if (ms < 10 || ms > 200) return err(fmt::format("Paste delay must be between 10 and 200 ms, got {}", ms));
    if (auto saved = update(app, [&](AppSettings& s) { s.paste_delay_ms = ms; }); !saved) return saved;
    return {};
}

}  // namespace sorvi::commands

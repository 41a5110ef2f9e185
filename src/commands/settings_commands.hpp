#pragma once
// The setters of the plain settings: each reads the record, replaces one field and writes it
// back as one locked step, then runs its follow-up (launch at login, the overlay's place, the
// post-processing shortcuts, the tray). Enumerated settings arrive as text and fall back to their
// default, with a warning, when the text is none of the stored ones. Warnings carry the target
// sorvi_app_lib::shortcut.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::commands {

Result<void> change_audio_feedback_setting(shell::AppHandle& app, bool enabled);
Result<void> change_audio_feedback_volume_setting(shell::AppHandle& app, float volume);
Result<void> change_sound_theme_setting(shell::AppHandle& app, std::string theme);
Result<void> change_start_hidden_setting(shell::AppHandle& app, bool enabled);
Result<void> change_autostart_setting(shell::AppHandle& app, bool enabled);
Result<void> change_translate_to_english_setting(shell::AppHandle& app, bool enabled);
Result<void> change_selected_language_setting(shell::AppHandle& app, std::string language);
Result<void> change_overlay_position_setting(shell::AppHandle& app, std::string position);
Result<void> change_debug_mode_setting(shell::AppHandle& app, bool enabled);
Result<void> change_word_correction_threshold_setting(shell::AppHandle& app, double threshold);
Result<void> change_paste_method_setting(shell::AppHandle& app, std::string method);
// The typing tools the window may offer: only "auto" on this desktop.
std::vector<std::string> get_available_typing_tools();
Result<void> change_typing_tool_setting(shell::AppHandle& app, std::string tool);
// None clears the path; an empty text is stored as it is.
Result<void> change_external_script_path_setting(shell::AppHandle& app, std::optional<std::string> path);
Result<void> change_clipboard_handling_setting(shell::AppHandle& app, std::string handling);
Result<void> change_auto_submit_setting(shell::AppHandle& app, bool enabled);
Result<void> change_auto_submit_key_setting(shell::AppHandle& app, std::string key);
// Registers or unregisters the two post-processing bindings at once.
Result<void> change_post_process_enabled_setting(shell::AppHandle& app, bool enabled);
Result<void> change_experimental_enabled_setting(shell::AppHandle& app, bool enabled);
Result<void> update_custom_words(shell::AppHandle& app, std::vector<std::string> words);
Result<void> change_mute_while_recording_setting(shell::AppHandle& app, bool enabled);
Result<void> change_append_trailing_space_setting(shell::AppHandle& app, bool enabled);
Result<void> change_app_language_setting(shell::AppHandle& app, std::string language);
Result<void> change_update_checks_setting(shell::AppHandle& app, bool enabled);
Result<void> change_show_tray_icon_setting(shell::AppHandle& app, bool enabled);
// 10 to 200 ms; any other value is refused and nothing is stored.
Result<void> change_paste_delay_ms_setting(shell::AppHandle& app, std::size_t ms);

}  // namespace sorvi::commands

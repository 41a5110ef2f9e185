/*
 * Holds the program's list of front-end commands and gives it two uses: running an incoming call
 * and describing the commands for the registry. Both go through one table, so the descriptions and
 * the behaviour come from the same declarations. A call enters through `invoke_dispatcher`, is
 * matched by name in the table, and its body runs at once or as a task depending on the flags set
 * in its declaration. For the registry, the table's descriptions are copied out and the type texts
 * they mention are fed to a `TypeRegistry`. The table is built on first use and is not changed
 * afterwards.
 */
#include "commands/commands.hpp"

#include "commands/app_commands.hpp"
#include "commands/audio.hpp"
#include "commands/bindings.hpp"
#include "commands/history.hpp"
#include "commands/input.hpp"
#include "commands/models.hpp"
#include "commands/post_process.hpp"
#include "commands/settings_commands.hpp"
#include "commands/shortcuts.hpp"
#include "commands/transcription.hpp"
#include "llm_client/models.hpp"

namespace sorvi::commands {

namespace {

// Setting up the shortcuts is safe to repeat and reports nothing; the registry declares it
// with an error text like the other set-up command.
Result<void> initialize_shortcuts_command(shell::AppHandle& app) {
    // The handle is the only parameter and is filled in by the wrapper, so the command is declared
    // without parameter names and its argument list is empty. The front end calls it as
    // "initialize_shortcuts", the string in the table, not by this function's name.
    initialize_shortcuts(app);
    // An empty success is answered with JSON null. Returning `Result<void>` rather than void makes
    // the described kind value-or-error while the result type text stays "null"; a void body would
    // send the same null reply but be described as having no result, which changes the generated
    // registry entry.
    return {};
}

}  // namespace

// Parameter names are matched to the body by position. A wrong count stops compilation, but two
// swapped names still compile and only show up as wrong keys at run time. They are also part of
// the call format: "base_url" is read from the key `baseUrl`, so renaming it here breaks callers.
// Manager names take a position too, yet appear only in the error for a manager that is not in
// managed state. Without `.async()` or `.blocking()` the body runs inside the dispatcher's call
// and holds it up until it returns.
const CommandTable& app_command_table() {
    // One line per command, in registry order: the body, its name and its parameter names.
    static const CommandTable table(std::vector<Command>{
        command<&change_binding>("change_binding", "id", "binding"),
        command<&reset_binding>("reset_binding", "id"),
        command<&change_shortcut_type>("change_shortcut_type", "id", "shortcut_type")
            .doc(" Change the shortcut type for a binding (predefined dropdown or custom).\n"
                 " When switching to a predefined type, the current_binding is updated to match.\n"
                 " When switching to None, the shortcut is unregistered."),
        command<&add_second_hotkey>("add_second_hotkey", "action_id")
            .doc(" Add a secondary hotkey for a transcribe action."),
        command<&remove_second_hotkey>("remove_second_hotkey", "action_id")
            .doc(" Remove a secondary hotkey for a transcribe action."),
        command<&change_audio_feedback_setting>("change_audio_feedback_setting", "enabled"),
        command<&change_audio_feedback_volume_setting>("change_audio_feedback_volume_setting", "volume"),
        command<&change_sound_theme_setting>("change_sound_theme_setting", "theme"),
        command<&change_start_hidden_setting>("change_start_hidden_setting", "enabled"),
        command<&change_autostart_setting>("change_autostart_setting", "enabled"),
        command<&change_translate_to_english_setting>("change_translate_to_english_setting", "enabled"),
        command<&change_selected_language_setting>("change_selected_language_setting", "language"),
        command<&change_overlay_position_setting>("change_overlay_position_setting", "position"),
        command<&change_debug_mode_setting>("change_debug_mode_setting", "enabled"),
        command<&change_word_correction_threshold_setting>("change_word_correction_threshold_setting", "threshold"),
        command<&change_paste_method_setting>("change_paste_method_setting", "method"),
        command<&get_available_typing_tools>("get_available_typing_tools"),
        command<&change_typing_tool_setting>("change_typing_tool_setting", "tool"),
        command<&change_external_script_path_setting>("change_external_script_path_setting", "path"),
        command<&change_clipboard_handling_setting>("change_clipboard_handling_setting", "handling"),
        command<&change_auto_submit_setting>("change_auto_submit_setting", "enabled"),
        command<&change_auto_submit_key_setting>("change_auto_submit_key_setting", "key"),
        command<&change_post_process_enabled_setting>("change_post_process_enabled_setting", "enabled"),
        command<&change_experimental_enabled_setting>("change_experimental_enabled_setting", "enabled"),
        command<&change_post_process_base_url_setting>("change_post_process_base_url_setting", "provider_id",
                                                          "base_url"),
        command<&change_post_process_api_key_setting>("change_post_process_api_key_setting", "provider_id",
                                                         "api_key"),
        command<&change_post_process_model_setting>("change_post_process_model_setting", "provider_id", "model"),
        command<&set_post_process_provider>("set_post_process_provider", "provider_id"),
        command<&llm_client::fetch_post_process_models>("fetch_post_process_models", "provider_id").blocking(),
        command<&add_post_process_prompt>("add_post_process_prompt", "name", "prompt"),
        command<&update_post_process_prompt>("update_post_process_prompt", "id", "name", "prompt"),
        command<&delete_post_process_prompt>("delete_post_process_prompt", "id"),
        command<&set_post_process_selected_prompt>("set_post_process_selected_prompt", "id"),
        command<&update_custom_words>("update_custom_words", "words"),
        command<&suspend_binding>("suspend_binding", "id")
            .doc(" Temporarily unregister a binding while the user is editing it in the UI.\n"
                 " This avoids firing the action while keys are being recorded."),
        command<&resume_binding>("resume_binding", "id")
            .doc(" Re-register the binding after the user has finished editing."),
        command<&change_mute_while_recording_setting>("change_mute_while_recording_setting", "enabled"),
        command<&change_append_trailing_space_setting>("change_append_trailing_space_setting", "enabled"),
        command<&change_app_language_setting>("change_app_language_setting", "language"),
        command<&change_update_checks_setting>("change_update_checks_setting", "enabled"),
        command<&change_keyboard_implementation_setting>("change_keyboard_implementation_setting", "implementation")
            .doc(" Change the keyboard implementation with runtime switching.\n"
                 " This will unregister all shortcuts from the old implementation,\n"
                 " validate shortcuts for the new implementation (resetting invalid ones to defaults),\n"
                 " and register them with the new implementation."),
        command<&get_keyboard_implementation>("get_keyboard_implementation").doc(" Get the current keyboard implementation"),
        command<&change_show_tray_icon_setting>("change_show_tray_icon_setting", "enabled"),
        command<&start_gruvo_keys_recording>("start_gruvo_keys_recording", "binding_id")
            .doc(" Start key recording mode"),
        command<&stop_gruvo_keys_recording>("stop_gruvo_keys_recording").doc(" Stop key recording mode"),
        command<&trigger_update_check>("trigger_update_check"),
        command<&cancel_operation>("cancel_operation"),
        command<&get_app_dir_path>("get_app_dir_path"),
        command<&get_app_settings>("get_app_settings"),
        command<&get_default_settings>("get_default_settings"),
        command<&get_log_dir_path>("get_log_dir_path"),
        command<&set_log_level>("set_log_level", "level"),
        command<&open_recordings_folder>("open_recordings_folder"),
        command<&open_log_dir>("open_log_dir"),
        command<&open_app_data_dir>("open_app_data_dir"),
        command<&check_apple_intelligence_available>("check_apple_intelligence_available")
            .doc(" Check if Apple Intelligence is available on this device.\n"
                 " Called by the frontend when the user selects Apple Intelligence provider."),
        command<&initialize_input_simulation>("initialize_input_simulation")
            .doc(" Tries to initialize keyboard and mouse simulation.\n"
                 " Returns an error when the system refuses it (on macOS: without the accessibility permission)."),
        command<&initialize_shortcuts_command>("initialize_shortcuts")
            .doc(" Initialize keyboard shortcuts.\n"
                 " On macOS, this should be called after accessibility permissions are granted.\n"
                 " This is idempotent - calling it multiple times is safe."),
        command<&get_available_models>("get_available_models", "model_manager").async(),
        command<&get_model_info>("get_model_info", "model_manager", "model_id").async(),
        // The transfer and a model load block for long: they run on the blocking threads.
        command<&download_model>("download_model", "model_manager", "model_id").blocking(),
        command<&delete_model>("delete_model", "model_manager", "transcription_manager", "model_id").async(),
        command<&cancel_download>("cancel_download", "model_manager", "model_id").async(),
        command<&set_active_model>("set_active_model", "model_manager", "transcription_manager", "model_id")
            .blocking(),
        command<&get_current_model>("get_current_model").async(),
        command<&get_transcription_model_status>("get_transcription_model_status", "transcription_manager").async(),
        command<&is_model_loading>("is_model_loading", "transcription_manager").async(),
        command<&has_any_models_available>("has_any_models_available", "model_manager").async(),
        command<&has_any_models_or_downloads>("has_any_models_or_downloads", "model_manager").async(),
        command<&update_microphone_mode>("update_microphone_mode", "always_on", "audio_manager"),
        command<&get_microphone_mode>("get_microphone_mode"),
        command<&get_available_microphones>("get_available_microphones"),
        command<&set_selected_microphone>("set_selected_microphone", "device_name", "audio_manager"),
        command<&get_selected_microphone>("get_selected_microphone"),
        command<&get_available_output_devices>("get_available_output_devices"),
        command<&set_selected_output_device>("set_selected_output_device", "device_name"),
        command<&get_selected_output_device>("get_selected_output_device"),
        command<&play_test_sound>("play_test_sound", "sound_type").blocking(),
        command<&check_custom_sounds>("check_custom_sounds"),
        command<&set_clamshell_microphone>("set_clamshell_microphone", "device_name"),
        command<&get_clamshell_microphone>("get_clamshell_microphone"),
        command<&is_recording>("is_recording", "audio_manager"),
        command<&set_model_unload_timeout>("set_model_unload_timeout", "timeout"),
        command<&get_model_load_status>("get_model_load_status", "transcription_manager"),
        command<&unload_model_manually>("unload_model_manually", "transcription_manager"),
        command<&transcribe_audio_file>("transcribe_audio_file", "file_path", "transcription_manager",
                                        "history_manager")
            .blocking(),
        command<&format_transcription_text>("format_transcription_text", "text").blocking(),
        command<&get_history_entries>("get_history_entries", "history_manager").async(),
        command<&toggle_history_entry_saved>("toggle_history_entry_saved", "history_manager", "id").async(),
        command<&get_audio_file_path>("get_audio_file_path", "history_manager", "file_name").async(),
        command<&delete_history_entry>("delete_history_entry", "history_manager", "id").async(),
        command<&update_history_limit>("update_history_limit", "history_manager", "limit").async(),
        command<&update_recording_retention_period>("update_recording_retention_period", "history_manager", "period")
            .async(),
        command<&is_laptop>("is_laptop")
            .doc(" Checks if the Mac is a laptop by detecting battery presence\n"
                 "\n"
                 " This uses pmset to check for battery information.\n"
                 " Returns true if a battery is detected (laptop), false otherwise (desktop)"),
        command<&change_paste_delay_ms_setting>("change_paste_delay_ms_setting", "ms"),
    });
    // The table is a function-local static, so the first call builds it, calls arriving meanwhile
    // from other threads wait for that, and later calls get the same object. References and
    // pointers into it, such as those from `find`, stay valid until static objects are destroyed
    // at exit.
    return table;
}

// Returns the descriptions in table order and, as a side effect, records in `types` the type texts
// the commands use. The caller owns `types` and may pass one that already has entries, since
// nothing here clears it. Types are reached command by command, arguments before the result, so
// moving a line in the table also changes the order in which types are reached.
std::vector<CommandDescription> build_command_registry(TypeRegistry& types) {
    // This is a fresh copy on each call, so a caller may change the returned list without touching
    // the table that serves calls.
    auto descriptions = app_command_table().describe();
    for (const auto& description : descriptions) {
        // Shared managers were left out when the command was described, so their types are not
        // reached. For a body declared with "model_manager" and "model_id", where the first is a
        // `shared_ptr`, this loop runs once, for the type of `model_id`.
        for (const auto& argument : description.arguments) types.reach(argument.type);
        // The result goes through without a filter: a command with no result, or with an empty
        // success, passes "null" here. For a value-or-error command this is the success type
        // alone, as the error is always plain text and has no entry in the description.
        types.reach(description.result_type);
    }
    return descriptions;
}

// For callers that need only the commands. The descriptions do not depend on the type registry, so
// they equal those of the other overload.
std::vector<CommandDescription> build_command_registry() {
    // A throwaway registry: the types reached during the call are dropped when it returns, so use
    // the other overload when they are needed as well.
    TypeRegistry types;
    return build_command_registry(types);
}

// The result says whether a command took the call, not whether it succeeded: a call refused for a
// bad argument still returns true, with the refusal sent through its resolver. For an asynchronous
// command true can come back before the body has run. Names must match exactly, so
// "Get_app_settings" finds nothing and returns false, leaving the reply to the caller.
bool invoke_dispatcher(shell::AppHandle& app, shell::Invoke& invoke) {
    return app_command_table().dispatch(app, invoke);
}

}  // namespace sorvi::commands

#include "commands/commands.hpp"

#include "commands/app_commands.hpp"
#include "commands/history.hpp"
#include "commands/input.hpp"
#include "commands/models.hpp"
#include "commands/shortcuts.hpp"
#include "commands/transcription.hpp"
#include "llm_client/models.hpp"

namespace sorvi::commands {

const CommandTable& app_command_table() {
    // One line per command, in registry order: the body, its name and its parameter names.
    static const CommandTable table(std::vector<Command>{
        command<&llm_client::fetch_post_process_models>("fetch_post_process_models", "provider_id").blocking(),
        command<&get_app_dir_path>("get_app_dir_path"),
        command<&get_log_dir_path>("get_log_dir_path"),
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
        command<&initialize_input_simulation>("initialize_input_simulation")
            .doc(" Tries to initialize keyboard and mouse simulation.\n"
                 " Returns an error when the system refuses it (on macOS: without the accessibility permission)."),
        // The shortcut commands may wait for the hotkey manager's thread: never on the main thread.
        command<&change_binding>("change_binding", "id", "binding").async(),
        command<&reset_binding>("reset_binding", "id").async(),
        command<&suspend_binding>("suspend_binding", "id").async(),
        command<&resume_binding>("resume_binding", "id").async(),
        command<&initialize_shortcuts>("initialize_shortcuts").async(),
        command<&change_keyboard_implementation_setting>("change_keyboard_implementation_setting", "implementation")
            .async(),
        command<&start_gruvo_keys_recording>("start_gruvo_keys_recording", "binding_id").async(),
        command<&stop_gruvo_keys_recording>("stop_gruvo_keys_recording").async(),
    });
    return table;
}

std::vector<CommandDescription> build_command_registry() { return app_command_table().describe(); }

bool invoke_dispatcher(shell::AppHandle& app, shell::Invoke& invoke) {
    return app_command_table().dispatch(app, invoke);
}

}  // namespace sorvi::commands

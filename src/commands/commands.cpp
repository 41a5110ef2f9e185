#include "commands/commands.hpp"

#include "commands/app_commands.hpp"
#include "commands/history.hpp"
#include "commands/transcription.hpp"
#include "llm_client/models.hpp"

namespace sorvi::commands {

const CommandTable& app_command_table() {
    // One line per command, in registry order: the body, its name and its parameter names.
    static const CommandTable table(std::vector<Command>{
        command<&llm_client::fetch_post_process_models>("fetch_post_process_models", "provider_id").blocking(),
        command<&get_app_dir_path>("get_app_dir_path"),
        command<&get_log_dir_path>("get_log_dir_path"),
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
    });
    return table;
}

std::vector<CommandDescription> build_command_registry() { return app_command_table().describe(); }

bool invoke_dispatcher(shell::AppHandle& app, shell::Invoke& invoke) {
    return app_command_table().dispatch(app, invoke);
}

}  // namespace sorvi::commands

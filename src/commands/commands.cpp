#include "commands/commands.hpp"

#include "commands/app_commands.hpp"

namespace sorvi::commands {

const CommandTable& app_command_table() {
    // One line per command, in registry order: the body, its name and its parameter names.
    static const CommandTable table(std::vector<Command>{
        command<&get_app_dir_path>("get_app_dir_path"),
        command<&get_log_dir_path>("get_log_dir_path"),
    });
    return table;
}

std::vector<CommandDescription> build_command_registry() { return app_command_table().describe(); }

bool invoke_dispatcher(shell::AppHandle& app, shell::Invoke& invoke) {
    return app_command_table().dispatch(app, invoke);
}

}  // namespace sorvi::commands

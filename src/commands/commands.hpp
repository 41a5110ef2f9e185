#pragma once
// The program's front-end commands: one table in registry order, the dispatcher that serves
// calls from it and the registry the front end's bindings are generated from.
#include <vector>

#include "commands/command.hpp"
#include "commands/type_registry.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::commands {

// Every command of the program, in registry order.
const CommandTable& app_command_table();

// The registry entries, in registry order; `types` receives every named type the signatures
// reach, each once.
std::vector<CommandDescription> build_command_registry(TypeRegistry& types);
std::vector<CommandDescription> build_command_registry();

// The app shell's handler of front-end calls: true when a command took the call (it then owns
// the reply), false when no command has the exact name.
bool invoke_dispatcher(shell::AppHandle& app, shell::Invoke& invoke);

}  // namespace sorvi::commands

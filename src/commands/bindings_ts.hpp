#pragma once
// Writes the front end's binding module (frontend/src/bindings.ts) from the command registry,
// the type registry and the event catalogue. The output depends on nothing else, so two runs
// give the same bytes.
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "commands/type_registry.hpp"

namespace sorvi::commands {

// The TypeScript form of a type text ("list<optional<string>>" -> "(string | null)[]").
std::string typescript_type(std::string_view type_text);

std::string generate_bindings(const std::vector<CommandDescription>& commands, const TypeRegistry& types);

// The module for the program's own registry.
std::string generate_app_bindings();

}  // namespace sorvi::commands

#pragma once
// The program's default configuration. Every call builds fresh values.
#include <string>
#include <vector>

#include "settings/types.hpp"

namespace sorvi::settings {

AppSettings get_default_settings();
// The three default bindings, keyed by their ids.
BindingMap default_bindings();
// Exactly one prompt, "default_improve_transcriptions".
std::vector<LLMPrompt> default_post_process_prompts();

// The user-interface language when none is stored: the first of the user's preferred
// languages with "_" turned into "-", or "en".
std::string default_app_language();
// The same decision for a given list (no environment involved).
std::string app_language_from_preferred(const std::vector<std::string>& preferred);
// The user's preferred languages as the session's locale settings give them: LANGUAGE's
// entries, else the locale of messages; nothing under the "C"/"POSIX" locale.
std::vector<std::string> system_preferred_languages();

}  // namespace sorvi::settings

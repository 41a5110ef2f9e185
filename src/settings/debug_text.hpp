#pragma once
// The debug text of the settings record used in log lines:
//   AppSettings { bindings: {"cancel": ShortcutBinding { id: "cancel", ... }}, push_to_talk: true, ... }
// API keys never appear in it: every value of `post_process_api_keys` prints as the mask.
#include <string>
#include <string_view>

#include "settings/types.hpp"

namespace sorvi::settings {

inline constexpr std::string_view kApiKeyMask = "\"***\"";

std::string to_debug_string(const ShortcutBinding& binding);
std::string to_debug_string(const LLMPrompt& prompt);
std::string to_debug_string(const PostProcessProvider& provider);
std::string to_debug_string(const AppSettings& settings);

}  // namespace sorvi::settings

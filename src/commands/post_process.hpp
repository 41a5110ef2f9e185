#pragma once
// The post-processing settings: provider in use, each provider's key, model and (for the local
// server) base URL, and the prompt list with its selection. Values are stored as received.
#include <string>

#include "base/result.hpp"
#include "commands/command.hpp"
#include "settings/types.hpp"
#include "shell/app_shell.hpp"

template <> struct sorvi::commands::TypeName<sorvi::settings::LLMPrompt> {
    static std::string text() { return "LLMPrompt"; }
};
template <> struct sorvi::commands::ReplyWriter<sorvi::settings::LLMPrompt> {
    static Json write(const sorvi::settings::LLMPrompt& prompt);
};

namespace sorvi::commands {

Result<void> change_post_process_base_url_setting(shell::AppHandle& app, std::string provider_id, std::string base_url);
// A key the credential store refuses is the answer; nothing is stored then.
Result<void> change_post_process_api_key_setting(shell::AppHandle& app, std::string provider_id, std::string api_key);
Result<void> change_post_process_model_setting(shell::AppHandle& app, std::string provider_id, std::string model);
Result<void> set_post_process_provider(shell::AppHandle& app, std::string provider_id);
// The new prompt's id is "prompt_<milliseconds since 1970>", the next free millisecond when
// that id is taken.
Result<settings::LLMPrompt> add_post_process_prompt(shell::AppHandle& app, std::string name, std::string prompt);
Result<void> update_post_process_prompt(shell::AppHandle& app, std::string id, std::string name, std::string prompt);
Result<void> delete_post_process_prompt(shell::AppHandle& app, std::string id);
Result<void> set_post_process_selected_prompt(shell::AppHandle& app, std::string id);

// "prompt_<ms>", or the first later millisecond whose id no prompt of `prompts` has.
std::string free_prompt_id(const std::vector<settings::LLMPrompt>& prompts, std::int64_t now_ms);

}  // namespace sorvi::commands

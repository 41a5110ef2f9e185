/*
 * Edits the post-processing part of the settings. Each command hands try_update_settings a lambda
 * that checks the ids it was given and then changes the settings object passed to it, or returns
 * an error text as the command's answer. The lambdas check before they change, so a refused call
 * has altered nothing in that object. Providers and prompts are found by exact id.
 */
#include "commands/post_process.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "settings/settings_store.hpp"

namespace sorvi::commands {

namespace {

using settings::AppSettings;

// The pointer leads into the provider vector itself, so writing through it edits the settings; it
// holds only until that vector changes. Null when no provider has the id.
settings::PostProcessProvider* find_provider(AppSettings& s, const std::string& id) {
    auto it = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                           [&](const auto& p) { return p.id == id; });
    return it == s.post_process_providers.end() ? nullptr : &*it;
}

Status provider_not_found(const std::string& id) { return err(fmt::format("Provider '{}' not found", id)); }
Status prompt_not_found(const std::string& id) { return err(fmt::format("Prompt with id '{}' not found", id)); }

bool has_prompt(const AppSettings& s, const std::string& id) {
    return std::any_of(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                       [&](const auto& p) { return p.id == id; });
}

}  // namespace

// Counts upwards from now_ms until an id is unused. With now_ms 1000 and prompts "prompt_1000" and
// "prompt_1001" present, the result is "prompt_1002". The list is finite, so the loop ends.
std::string free_prompt_id(const std::vector<settings::LLMPrompt>& prompts, std::int64_t now_ms) {
    for (std::int64_t ms = now_ms;; ++ms) {
        std::string id = fmt::format("prompt_{}", ms);
        if (std::none_of(prompts.begin(), prompts.end(), [&](const auto& p) { return p.id == id; })) return id;
    }
}

Result<void> change_post_process_base_url_setting(shell::AppHandle& app, std::string provider_id, std::string base_url) {
    return settings::try_update_settings(app, [&](AppSettings& s) -> Status {
        auto* provider = find_provider(s, provider_id);
        if (!provider) return provider_not_found(provider_id);
        // The test goes by id, while the message shows the label the user knows.
        if (provider->id != "custom")
            return err(fmt::format("Provider '{}' does not allow editing the base URL", provider->label));
        provider->base_url = base_url;
        return {};
    });
}

Result<void> change_post_process_api_key_setting(shell::AppHandle& app, std::string provider_id, std::string api_key) {
    return settings::try_update_settings(app, [&](AppSettings& s) -> Status {
        if (!find_provider(s, provider_id)) return provider_not_found(provider_id);
        // Adds or replaces the entry for this provider only; the other providers keep theirs. The
        // provider check above keeps keys from being filed under unknown ids.
        s.post_process_api_keys[provider_id] = api_key;
        return {};
    });
}

Result<void> change_post_process_model_setting(shell::AppHandle& app, std::string provider_id, std::string model) {
    return settings::try_update_settings(app, [&](AppSettings& s) -> Status {
        if (!find_provider(s, provider_id)) return provider_not_found(provider_id);
        s.post_process_models[provider_id] = model;
        return {};
    });
}

Result<void> set_post_process_provider(shell::AppHandle& app, std::string provider_id) {
    return settings::try_update_settings(app, [&](AppSettings& s) -> Status {
        if (!find_provider(s, provider_id)) return provider_not_found(provider_id);
        // Only the choice changes. Keys and models are filed by provider id, so switching away and
        // back finds them again.
        s.post_process_provider_id = provider_id;
        return {};
    });
}

Result<settings::LLMPrompt> add_post_process_prompt(shell::AppHandle& app, std::string name, std::string prompt) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Declared outside the lambda so that the prompt, with the id chosen inside, can be returned
    // after the write.
    settings::LLMPrompt added;
    auto written = settings::try_update_settings(app, [&](AppSettings& s) -> Status {
        // The id is picked inside the update, against the very list the prompt joins; two prompts
        // added in the same millisecond therefore still get different ids.
        added = {free_prompt_id(s.post_process_prompts, now_ms), name, prompt};
        s.post_process_prompts.push_back(added);
        return {};
    });
    if (!written) return err(std::move(written.error()));
    return added;
}

Result<void> update_post_process_prompt(shell::AppHandle& app, std::string id, std::string name, std::string prompt) {
    return settings::try_update_settings(app, [&](AppSettings& s) -> Status {
        auto it = std::find_if(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                               [&](const auto& p) { return p.id == id; });
        if (it == s.post_process_prompts.end()) return prompt_not_found(id);
        // The id stays the same, so a selection that points to this prompt remains valid.
        it->name = name;
        it->prompt = prompt;
        return {};
    });
}

Result<void> delete_post_process_prompt(shell::AppHandle& app, std::string id) {
    return settings::try_update_settings(app, [&](AppSettings& s) -> Status {
        // This check comes before the lookup, so with one prompt left even an unknown id gets this
        // answer.
        if (s.post_process_prompts.size() <= 1) return err(std::string("Cannot delete the last prompt"));
        if (!has_prompt(s, id)) return prompt_not_found(id);
        std::erase_if(s.post_process_prompts, [&](const auto& p) { return p.id == id; });
        // Deleting the selected prompt moves the selection to the first one left: with a, b, c and
        // b selected, deleting b selects a, while deleting c leaves b selected. The list can end
        // up empty only if all its prompts shared the id, since erase_if removes every match; the
        // selection is then cleared.
        if (s.post_process_selected_prompt_id == id) {
            s.post_process_selected_prompt_id =
                s.post_process_prompts.empty() ? std::nullopt : std::optional(s.post_process_prompts.front().id);
        }
        return {};
    });
}

Result<void> set_post_process_selected_prompt(shell::AppHandle& app, std::string id) {
    return settings::try_update_settings(app, [&](AppSettings& s) -> Status {
        // Refusing unknown ids keeps the selection from naming a prompt that is not in the list.
        if (!has_prompt(s, id)) return prompt_not_found(id);
        s.post_process_selected_prompt_id = id;
        return {};
    });
}

Json ReplyWriter<settings::LLMPrompt>::write(const settings::LLMPrompt& prompt) {
    // An ordered_json object keeps its keys in the order they are set here.
    nlohmann::ordered_json out;
    out["id"] = prompt.id;
    out["name"] = prompt.name;
    out["prompt"] = prompt.prompt;
    return Json(out);
}

}  // namespace sorvi::commands

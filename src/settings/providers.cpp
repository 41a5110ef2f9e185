/*
 * Defines the built-in post-processing providers and merges them into stored settings. One list
 * drives everything: the default key and model maps are derived from its ids, and
 * ensure_post_process_providers walks it to repair a record. The merge only adds entries, fills an
 * empty model and resets one flag, so the user's own providers, keys and chosen models survive.
 */
#include "settings/providers.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace sorvi::settings {

namespace {

constexpr std::string_view kProvidersTarget = "sorvi_app_lib::settings";

PostProcessProvider provider(std::string id, std::string label, std::string base_url, bool allow_edit,
                             std::optional<std::string> models_endpoint, bool structured) {
    return PostProcessProvider{std::move(id), std::move(label), std::move(base_url), allow_edit,
                               std::move(models_endpoint), structured};
}

// The empty string stands for "no default model"; the merge relies on that to leave such entries
// alone.
std::string default_model_for(const std::string& id) {
    return id == "apple_intelligence" ? "Apple Intelligence" : "";
}

}  // namespace

// The order matters twice: it is the display order, and the merge appends absent providers in this
// sequence. A provider added here gets its key and model entries without further code, but a
// default model needs a case in default_model_for.
std::vector<PostProcessProvider> default_post_process_providers() {
    return {
        provider("openai", "OpenAI", "https://api.openai.com/v1", false, "/models", true),
        provider("zai", "Z.AI", "https://api.z.ai/api/paas/v4", false, "/models", true),
        provider("openrouter", "OpenRouter", "https://openrouter.ai/api/v1", false, "/models", true),
        provider("anthropic", "Anthropic", "https://api.anthropic.com/v1", false, "/models", false),
        provider("groq", "Groq", "https://api.groq.com/openai/v1", false, "/models", false),
        provider("deepseek", "DeepSeek", "https://api.deepseek.com/v1", false, "/models", true),
        provider("cerebras", "Cerebras", "https://api.cerebras.ai/v1", false, "/models", true),
        provider("apple_intelligence", "Apple Intelligence", "apple-intelligence://local", false, std::nullopt, true),
        provider("custom", "Custom", "http://localhost:11434/v1", true, "/models", false),
    };
}

TextMap default_post_process_api_keys() {
    TextMap keys;
    for (const auto& p : default_post_process_providers()) keys.emplace(p.id, "");
    return keys;
}

TextMap default_post_process_models() {
    TextMap models;
    for (const auto& p : default_post_process_providers()) models.emplace(p.id, default_model_for(p.id));
    return models;
}

bool ensure_post_process_providers(AppSettings& settings) {
    bool changed = false;
    for (const auto& builtin : default_post_process_providers()) {
        auto& stored = settings.post_process_providers;
        auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& p) { return p.id == builtin.id; });
        if (it == stored.end()) {
            // Appended at the end, so the positions of stored providers don't shift.
            stored.push_back(builtin);
            changed = true;
        } else if (it->supports_structured_output != builtin.supports_structured_output) {
            log::debug(kProvidersTarget, "Updating supports_structured_output for provider '{}' from {} to {}", builtin.id,
                       it->supports_structured_output, builtin.supports_structured_output);
            // Only this flag follows the built-in list. A stored label or base_url is kept even
            // where it differs from the built-in one.
            it->supports_structured_output = builtin.supports_structured_output;
            changed = true;
        }

        // emplace leaves an existing key as it is, and its bool tells whether an entry was added.
        if (settings.post_process_api_keys.emplace(builtin.id, "").second) changed = true;

        const std::string model = default_model_for(builtin.id);
        auto [model_it, inserted] = settings.post_process_models.emplace(builtin.id, model);
        if (inserted) {
            changed = true;
        } else if (model_it->second.empty() && !model.empty()) {
            // Only an empty model with a non-empty default gets here, which means
            // "apple_intelligence" alone. For the others an empty model is valid and must not
            // report a change on each run.
            model_it->second = model;
            changed = true;
        }
    }
    return changed;
}

}  // namespace sorvi::settings

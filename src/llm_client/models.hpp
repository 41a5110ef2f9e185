#pragma once
// The model names a post-processing provider offers, from its OpenAI-compatible "/models" list.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "llm_client/llm_client.hpp"
#include "settings/types.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::llm_client {

// The names of a model-list reply: the "id" (else "name") texts of a "data" list, or the texts
// of a top-level list; nothing for any other shape.
std::vector<std::string> extract_model_names(const nlohmann::json& reply);

// The model names of the provider `provider_id` of `settings` (one request at most; a reply
// over kMaxModelListBytes is "Response too large").
Result<std::vector<std::string>> fetch_models(const settings::AppSettings& settings, const std::string& provider_id,
                                              Timeouts timeouts = {}, AbortCheck abort = {});

// Command body: reads the settings and lists the provider's models.
Result<std::vector<std::string>> fetch_post_process_models(shell::AppHandle& app, std::string provider_id);

}  // namespace sorvi::llm_client

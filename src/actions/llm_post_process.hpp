#pragma once
// Cleaning a dictation's text with a language model: the provider, model and prompt of the
// settings, a structured request where the provider supports it (retried once in plain form),
// or the on-device model. Every skip and failure is logged and gives nothing, so the caller
// keeps the text it had. Log target: sorvi_app_lib::actions.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apple_intelligence/api.hpp"
#include "llm_client/llm_client.hpp"
#include "settings/types.hpp"

namespace sorvi::actions {

struct PostProcessOptions {
    // The on-device model's C functions; tests hand in a scripted double.
    apple_intelligence::AppleIntelligenceApi apple = apple_intelligence::linked_api();
    llm_client::Timeouts timeouts;
};

// The schema of the structured request: one required string "transcription".
nlohmann::ordered_json transcription_output_schema();

// The prompt with every "${output}" removed, then trimmed of white space at both ends.
std::string strip_output_placeholder(std::string_view prompt);
// The text without U+200B, U+200C, U+200D and U+FEFF; nothing else changes.
std::string remove_invisible_chars(std::string_view text);

// The processed text, or nothing when post-processing is skipped or fails. Blocks for the
// provider's request (bounded by the client's time-outs) or the on-device generation.
std::optional<std::string> post_process_transcription(const settings::AppSettings& settings,
                                                      const std::string& transcription,
                                                      const PostProcessOptions& options = {});

}  // namespace sorvi::actions

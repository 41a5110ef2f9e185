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
    // Ends the provider's request at once (a cancelled dictation, the program's end).
    llm_client::AbortCheck abort;
};

// The schema of the structured request: one required string "transcription".
nlohmann::ordered_json transcription_output_schema();

// The prompt with every "${output}" removed, then trimmed of white space at both ends.
std::string strip_output_placeholder(std::string_view prompt);
// The text without U+200B, U+200C, U+200D and U+FEFF; nothing else changes.
std::string remove_invisible_chars(std::string_view text);
// The text without control characters other than tab and newline (C0, DEL and C1) and without
// the terminal escape sequences they introduce (ESC or CSI ... final byte; OSC, DCS and the other
// strings up to their terminator), so a provider's answer can neither drive a terminal nor
// press keys when it is typed. Ill-formed UTF-8 is left as it is.
std::string remove_control_sequences(std::string_view text);

// The processed text, or nothing when post-processing is skipped, fails or is aborted. Blocks
// for the provider's request (bounded by the client's time-outs and ended at once by the abort
// check) or the on-device generation.
std::optional<std::string> post_process_transcription(const settings::AppSettings& settings,
                                                      const std::string& transcription,
                                                      const PostProcessOptions& options = {});

}  // namespace sorvi::actions

#pragma once
// The on-device model's three C functions as a table of callables, so the core can be handed
// either the linked module or a scripted double; and the core's wrapper around a generation.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "apple_intelligence/apple_intelligence.h"
#include "base/result.hpp"

namespace sorvi::apple_intelligence {

struct AppleIntelligenceApi {
    std::function<std::int32_t()> is_apple_intelligence_available;
    std::function<AppleLLMResponse*(const char* system_prompt, const char* user_content, std::int32_t max_tokens)>
        process_text_with_system_prompt_apple;
    std::function<void(AppleLLMResponse*)> free_apple_llm_response;
};

// The table of the module linked into this program.
AppleIntelligenceApi linked_api();

// One generation through `api`: the reply (the empty text for a success without text), or
// "nul byte found in provided data at position: {}", "Null response from Apple LLM", the
// module's error message, or "Unknown error". Blocks for the whole generation; the record is
// given back to the table once its text is copied.
Result<std::string> process_text_with_apple_llm(const AppleIntelligenceApi& api, std::string_view system_prompt,
                                                std::string_view user_content, std::int32_t max_tokens);

}  // namespace sorvi::apple_intelligence

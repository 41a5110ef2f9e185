/*
 * Runs one text generation through a table of C functions and turns the raw record into a Result
 * that owns its text. Inputs are checked and copied first, then the call is made, and the record
 * is released on every path out after that.
 */
#include "apple_intelligence/api.hpp"

#include <memory>

#include "format/utf8.hpp"

namespace sorvi::apple_intelligence {

AppleIntelligenceApi linked_api() {
    return AppleIntelligenceApi{
        .is_apple_intelligence_available = &::is_apple_intelligence_available,
        .process_text_with_system_prompt_apple = &::process_text_with_system_prompt_apple,
        .free_apple_llm_response = &::free_apple_llm_response,
    };
}

Result<std::string> process_text_with_apple_llm(const AppleIntelligenceApi& api, std::string_view system_prompt,
                                                std::string_view user_content, std::int32_t max_tokens) {
    // The module reads NUL-terminated strings: an inner NUL would cut the text short unseen.
    for (std::string_view text : {system_prompt, user_content}) {
        // The position is a byte offset within whichever text failed, the system prompt being
        // checked first: "ab", NUL, "c" reports 2.
        if (const auto nul = text.find('\0'); nul != std::string_view::npos)
            return err("nul byte found in provided data at position: " + std::to_string(nul));
    }
    // A string_view need not end in a NUL, so these copies supply one and must stay alive during
    // the call.
    const std::string system_copy(system_prompt);
    const std::string user_copy(user_content);

    using Record = std::unique_ptr<AppleLLMResponse, std::function<void(AppleLLMResponse*)>>;
    // The deleter refers to api, which outlives this local. unique_ptr does not call it for a null
    // record.
    Record record(api.process_text_with_system_prompt_apple(system_copy.c_str(), user_copy.c_str(), max_tokens),
                  [&api](AppleLLMResponse* r) { api.free_apple_llm_response(r); });
    if (!record) return err("Null response from Apple LLM");
    if (record->success == 1) return record->response ? format::utf8_lossy(record->response) : std::string();
    if (!record->error_message) return err("Unknown error");
    return err(format::utf8_lossy(record->error_message));
}

}  // namespace sorvi::apple_intelligence

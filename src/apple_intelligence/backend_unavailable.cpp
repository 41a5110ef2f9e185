// The Linux backend: this platform has no on-device language model, so the model is never
// available and every generation ends in the unavailable error.
#include <cstdlib>
#include <cstring>

#include "apple_intelligence/apple_intelligence.h"

namespace {

char* copy_text(const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    auto* out = static_cast<char*>(std::malloc(n));
    if (out) std::memcpy(out, text, n);
    return out;
}

}  // namespace

extern "C" {

int32_t is_apple_intelligence_available(void) { return 0; }

AppleLLMResponse* process_text_with_system_prompt_apple(const char*, const char*, int32_t) {
    auto* record = static_cast<AppleLLMResponse*>(std::calloc(1, sizeof(AppleLLMResponse)));
    if (!record) std::abort();  // the contract promises a record; there is no way to report this
    record->error_message = copy_text("Apple Intelligence is not currently available on this device.");
    return record;
}

void free_apple_llm_response(AppleLLMResponse* response) {
    if (!response) return;
    std::free(response->response);
    std::free(response->error_message);
    std::free(response);
}

}  // extern "C"

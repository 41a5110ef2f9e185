/*
 * C interface of the on-device language model. The module allocates every record and both of
 * its strings with the C allocator; the caller gives a record back exactly once through
 * free_apple_llm_response and never frees the strings itself.
 */
#ifndef SORVI_APPLE_INTELLIGENCE_H
#define SORVI_APPLE_INTELLIGENCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AppleLLMResponse {
    char* response;       /* NUL-terminated UTF-8 text when success is 1, else NULL */
    int32_t success;      /* 1 when a text was generated, else 0 */
    char* error_message;  /* NUL-terminated UTF-8 error when success is 0, else NULL */
} AppleLLMResponse;

/* 1 when the on-device model can be used, else 0. Quick; any thread. */
int32_t is_apple_intelligence_available(void);

/* Generates a reply to user_content with system_prompt as instructions and blocks until done.
 * max_tokens limits the reply to that many words (0 or less: no limit). Never returns NULL. */
AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* user_content,
                                                        int32_t max_tokens);

/* Releases a record and its strings; NULL is ignored. */
void free_apple_llm_response(AppleLLMResponse* response);

#ifdef __cplusplus
}
#endif

#endif /* SORVI_APPLE_INTELLIGENCE_H */

/*
 * Hands out a table of callables that play the on-device model's C functions and keep books on
 * what the caller does with them. Each callable holds the same shared state as the double, so a
 * table still works after the double is gone, and the setters and counters act on tables already
 * given out. A processing call logs its arguments, picks a scripted reply and registers a fresh
 * record, which the free function must later find in that register. One mutex guards the state,
 * because the program may call from its own threads.
 */
#include "support/apple_llm_double.hpp"

#include <cstdlib>
#include <cstring>
#include <set>

namespace sorvi::testing {

struct AppleLlmDouble::State {
    std::mutex mutex;
    std::int32_t available = 1;
    // Starts with one empty-text success, so a call made before script() still has a reply to
    // index.
    std::vector<Reply> replies{Reply::text("")};
    std::size_t next = 0;
    std::vector<Call> calls;
    // Records handed out and not yet given back; membership here is what tells a proper free from
    // a bad one.
    std::set<AppleLLMResponse*> live;
    int given = 0, freed = 0, bad = 0;
};

namespace {
// Uses malloc because the free function releases strings with std::free. Copying size() + 1 bytes
// takes the terminator and keeps embedded NULs.
char* c_copy(const std::string& text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}
}  // namespace

AppleLlmDouble::AppleLlmDouble() : state_(std::make_shared<State>()) {}

apple_intelligence::AppleIntelligenceApi AppleLlmDouble::api() const {
    auto s = state_;
    return apple_intelligence::AppleIntelligenceApi{
        .is_apple_intelligence_available =
            [s] {
                std::lock_guard lock(s->mutex);
                return s->available;
            },
        .process_text_with_system_prompt_apple =
            [s](const char* system_prompt, const char* user_content, std::int32_t max_tokens) -> AppleLLMResponse* {
            std::lock_guard lock(s->mutex);
            s->calls.push_back({system_prompt, user_content, max_tokens});
            // With two replies, calls one, two and three read indexes 0, 1 and 1. The reference
            // stays valid because script() needs the same lock to replace the list.
            const Reply& reply = s->replies[std::min(s->next, s->replies.size() - 1)];
            ++s->next;
            if (reply.null_record) return nullptr;
            // Zeroed memory leaves an unset string as a null pointer, which std::free later
            // accepts.
            auto* record = static_cast<AppleLLMResponse*>(std::calloc(1, sizeof(AppleLLMResponse)));
            record->success = reply.success;
            if (reply.response) record->response = c_copy(*reply.response);
            if (reply.error_message) record->error_message = c_copy(*reply.error_message);
            s->live.insert(record);
            ++s->given;
            return record;
        },
        .free_apple_llm_response =
            [s](AppleLLMResponse* record) {
                if (!record) return;
                std::lock_guard lock(s->mutex);
                // Looks the pointer up before touching what it points to, so an unknown pointer is
                // counted but never dereferenced.
                if (s->live.erase(record) == 0) {
                    ++s->bad;
                    return;
                }
                ++s->freed;
                std::free(record->response);
                std::free(record->error_message);
                std::free(record);
            },
    };
}

void AppleLlmDouble::set_available(std::int32_t answer) {
    std::lock_guard lock(state_->mutex);
    state_->available = answer;
}

// Rewinds to the first reply; the logged calls and the record counters carry on.
void AppleLlmDouble::script(std::vector<Reply> replies) {
    std::lock_guard lock(state_->mutex);
    state_->replies = std::move(replies);
    state_->next = 0;
}

std::vector<AppleLlmDouble::Call> AppleLlmDouble::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}
int AppleLlmDouble::records_given() const {
    std::lock_guard lock(state_->mutex);
    return state_->given;
}
int AppleLlmDouble::records_freed() const {
    std::lock_guard lock(state_->mutex);
    return state_->freed;
}
int AppleLlmDouble::bad_frees() const {
    std::lock_guard lock(state_->mutex);
    return state_->bad;
}

}  // namespace sorvi::testing

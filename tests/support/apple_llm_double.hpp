#pragma once
// A scripted stand-in for the on-device model's C interface, behind the same table the program
// takes (apple_intelligence/api.hpp). Every record is a fresh C allocation with its strings set
// from the script (raw bytes, so a test can hand back ill-formed UTF-8); the double counts the
// records it gave out and the ones that came back, and remembers the arguments of each call.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apple_intelligence/api.hpp"

namespace sorvi::testing {

class AppleLlmDouble {
public:
    // One record as the module would fill it; `null_record` makes the entry point return NULL.
    struct Reply {
        std::int32_t success = 0;
        std::optional<std::string> response;
        std::optional<std::string> error_message;
        bool null_record = false;

        static Reply text(std::string text) { return {1, std::move(text), std::nullopt, false}; }
        static Reply failure(std::string error) { return {0, std::nullopt, std::move(error), false}; }
    };
    struct Call {
        std::string system_prompt;
        std::string user_content;
        std::int32_t max_tokens;
    };

    AppleLlmDouble();

    apple_intelligence::AppleIntelligenceApi api() const;
    void set_available(std::int32_t answer);
    // Replies in order; the last one repeats.
    void script(std::vector<Reply> replies);

    std::vector<Call> calls() const;
    int records_given() const;
    int records_freed() const;
    // Pointers given back that the double never handed out, or handed back twice.
    int bad_frees() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sorvi::testing

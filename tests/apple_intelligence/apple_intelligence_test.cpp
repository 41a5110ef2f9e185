/*
 * Checks the language model interface at two levels. The linked C functions are called directly
 * and through the wrapper, and must report the model as unavailable; then a scripted double stands
 * in for the module, so the wrapper's handling of replies, its freeing of records and its refusal
 * of bad input can be checked without a model.
 */
#include <gtest/gtest.h>

#include <string>

#include "apple_intelligence/api.hpp"
#include "support/apple_llm_double.hpp"

namespace {

using sorvi::apple_intelligence::process_text_with_apple_llm;
using sorvi::testing::AppleLlmDouble;
using Reply = AppleLlmDouble::Reply;

TEST(LinkedAppleIntelligence, UnavailableOnThisPlatform) {
    EXPECT_EQ(is_apple_intelligence_available(), 0);
    // Failure still yields a record, with the reason in error_message and no response. The caller
    // owns it and must free it, and freeing null is allowed.
    AppleLLMResponse* record = process_text_with_system_prompt_apple("system", "user", 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->success, 0);
    EXPECT_EQ(record->response, nullptr);
    ASSERT_NE(record->error_message, nullptr);
    EXPECT_STREQ(record->error_message, "Apple Intelligence is not currently available on this device.");
    free_apple_llm_response(record);
    free_apple_llm_response(nullptr);

    const auto api = sorvi::apple_intelligence::linked_api();
    EXPECT_EQ(api.is_apple_intelligence_available(), 0);
    // The wrapper turns the same record into a failed result carrying its message.
    auto result = process_text_with_apple_llm(api, "s", "u", 5);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Apple Intelligence is not currently available on this device.");
}

// How each kind of record turns into a result, and that every record goes back exactly once.
TEST(AppleLlmWrapper, RecordsBecomeResults) {
    struct Case {
        const char* name;
        Reply reply;
        bool ok;
        std::string expected;
    };
    // Only a success value of 1 counts as success, so 2 fails even though it carries text. Missing
    // text on success becomes an empty string, and a stray byte such as E9 becomes the replacement
    // character EF BF BD instead of failing the call.
    const std::vector<Case> cases = {
        {"text", Reply::text("Clean text."), true, "Clean text."},
        {"empty text", Reply::text(""), true, ""},
        {"success without text", Reply{1, std::nullopt, std::nullopt, false}, true, ""},
        {"invalid UTF-8", Reply::text("caf\xE9!"), true, "caf\xEF\xBF\xBD!"},
        {"failure", Reply::failure("model busy"), false, "model busy"},
        {"failure without message", Reply{0, std::nullopt, std::nullopt, false}, false, "Unknown error"},
        {"failure with invalid UTF-8", Reply::failure("bad \xFF"), false, "bad \xEF\xBF\xBD"},
        {"other success value", Reply{2, std::string("ignored"), std::nullopt, false}, false, "Unknown error"},
        {"NULL record", Reply{0, std::nullopt, std::nullopt, true}, false, "Null response from Apple LLM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppleLlmDouble model;
        model.script({c.reply});
        auto result = process_text_with_apple_llm(model.api(), "sys", "user", 7);
        // Stops here on a mismatch, since the next line picks value or error by the expected
        // outcome.
        ASSERT_EQ(result.ok(), c.ok);
        EXPECT_EQ(c.ok ? result.value() : result.error(), c.expected);
        // Checked for failed replies too, so an error path that returned without freeing its
        // record would show.
        EXPECT_EQ(model.records_freed(), model.records_given());
        EXPECT_EQ(model.bad_frees(), 0);
        ASSERT_EQ(model.calls().size(), 1u);
        EXPECT_EQ(model.calls()[0].system_prompt, "sys");
        EXPECT_EQ(model.calls()[0].user_content, "user");
        EXPECT_EQ(model.calls()[0].max_tokens, 7);
    }
}

// A C string ends at its first NUL, so passing such text on would silently shorten the prompt.
TEST(AppleLlmWrapper, NulByteIsRefusedBeforeTheModule) {
    struct Case {
        std::string system;
        std::string user;
        std::size_t position;
    };
    // The explicit lengths keep the NUL inside the string. Positions count bytes from zero within
    // the offending string: ab before the NUL gives 2, hello gives 5.
    const std::vector<Case> cases = {
        {std::string("ab\0c", 4), "user", 2},
        {"", std::string("\0", 1), 0},
        {"system", std::string("hello\0", 6), 5},
    };
    for (const auto& c : cases) {
        AppleLlmDouble model;
        auto result = process_text_with_apple_llm(model.api(), c.system, c.user, 0);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "nul byte found in provided data at position: " + std::to_string(c.position));
        EXPECT_TRUE(model.calls().empty());
    }
}

}  // namespace

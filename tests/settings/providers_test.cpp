/*
 * Checks the built-in table of post-processing providers and the merge that brings stored settings
 * up to date with it. ensure_post_process_providers() changes the record in place and returns
 * whether it changed anything. The merge cases each start from the default record, apply one edit
 * to imitate older or user-edited settings, run the merge and inspect the result. Together they
 * fix the rule of what belongs to the user, such as order, labels, addresses, keys and chosen
 * models, and what the program resets, which is the structured output flag of built-in providers.
 */
#include <gtest/gtest.h>

#include "settings/defaults.hpp"
#include "settings/providers.hpp"
#include "support/log_capture.hpp"

namespace sorvi::settings {
namespace {

// Reduces a provider list to its ids, so that a check on order does not depend on the other
// fields.
std::vector<std::string> ids(const std::vector<PostProcessProvider>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
}

// Returns the first provider with the id, which matters in the case with a doubled id. The
// reference points into s and lives no longer than it. A missing id throws, so the test fails with
// a message instead of going on without a provider.
const PostProcessProvider& find(const AppSettings& s, const std::string& id) {
    for (const auto& p : s.post_process_providers)
        if (p.id == id) return p;
    throw std::runtime_error("no provider " + id);
}

TEST(BuiltInProviders, NineRowsInOrder) {
    // Each row holds id, label, base URL, whether that URL may be edited, the models endpoint and
    // the structured output flag. Only "custom" has an editable URL, and only "apple_intelligence"
    // has no models endpoint.
    const std::vector<PostProcessProvider> expected = {
        {"openai", "OpenAI", "https://api.openai.com/v1", false, "/models", true},
        {"zai", "Z.AI", "https://api.z.ai/api/paas/v4", false, "/models", true},
        {"openrouter", "OpenRouter", "https://openrouter.ai/api/v1", false, "/models", true},
        {"anthropic", "Anthropic", "https://api.anthropic.com/v1", false, "/models", false},
        {"groq", "Groq", "https://api.groq.com/openai/v1", false, "/models", false},
        {"deepseek", "DeepSeek", "https://api.deepseek.com/v1", false, "/models", true},
        {"cerebras", "Cerebras", "https://api.cerebras.ai/v1", false, "/models", true},
        {"apple_intelligence", "Apple Intelligence", "apple-intelligence://local", false, std::nullopt, true},
        {"custom", "Custom", "http://localhost:11434/v1", true, "/models", false},
    };
    EXPECT_EQ(default_post_process_providers(), expected);

    const auto keys = default_post_process_api_keys();
    const auto models = default_post_process_models();
    ASSERT_EQ(keys.size(), 9u);
    ASSERT_EQ(models.size(), 9u);
    // With nine entries in each map and all nine ids found by at(), which throws for an absent
    // key, the maps hold exactly the ids of the table.
    for (const auto& p : expected) {
        EXPECT_EQ(keys.at(p.id), "");
        EXPECT_EQ(models.at(p.id), p.id == "apple_intelligence" ? "Apple Intelligence" : "");
    }
}

// The defaults must already satisfy the merge, or a new record would be reported as changed when
// it is first checked.
TEST(EnsureProviders, DefaultRecordNeedsNothing) {
    AppSettings s = get_default_settings();
    const AppSettings before = s;
    EXPECT_FALSE(ensure_post_process_providers(s));
    EXPECT_EQ(s, before);
}

TEST(EnsureProviders, MergeCases) {
    struct Case {
        std::string name;
        std::function<void(AppSettings&)> stored;  // how the stored record differs from the defaults
        // The value the merge has to return, which tells its caller whether the record was
        // altered.
        bool changed;
        std::function<void(const AppSettings&)> check;
    };
    const std::vector<Case> cases = {
        {"empty provider list gets all nine in order",
         [](AppSettings& s) { s.post_process_providers.clear(); }, true,
         [](const AppSettings& s) { EXPECT_EQ(s.post_process_providers, default_post_process_providers()); }},
        {"missing cerebras is appended with empty key and model",
         [](AppSettings& s) {
             // Takes the provider out of all three places, the list and both maps, as in a record
             // stored before this provider existed.
             std::erase_if(s.post_process_providers, [](auto& p) { return p.id == "cerebras"; });
             s.post_process_api_keys.erase("cerebras");
             s.post_process_models.erase("cerebras");
             // The swap shows that the stored order is kept: the missing provider goes to the end
             // and not to its place in the built-in table.
             std::swap(s.post_process_providers[0], s.post_process_providers[1]);  // a user's order
         },
         true,
         [](const AppSettings& s) {
             EXPECT_EQ(ids(s.post_process_providers),
                       (std::vector<std::string>{"zai", "openai", "openrouter", "anthropic", "groq", "deepseek",
                                                 "apple_intelligence", "custom", "cerebras"}));
             EXPECT_EQ(s.post_process_api_keys.at("cerebras"), "");
             EXPECT_EQ(s.post_process_models.at("cerebras"), "");
         }},
        {"custom keeps its edited base url but loses structured output",
         [](AppSettings& s) {
             // Edits three fields of the same provider. The merge takes back only the flag, since
             // "custom" has false in the built-in table.
             for (auto& p : s.post_process_providers)
                 if (p.id == "custom") {
                     p.base_url = "http://192.168.1.5:8080/v1";
                     p.supports_structured_output = true;
                     p.label = "My server";
                 }
         },
         true,
         [](const AppSettings& s) {
             EXPECT_EQ(find(s, "custom").base_url, "http://192.168.1.5:8080/v1");
             EXPECT_EQ(find(s, "custom").label, "My server");
             EXPECT_FALSE(find(s, "custom").supports_structured_output);
         }},
        {"unknown provider stays and gets no map entries",
         [](AppSettings& s) { s.post_process_providers.push_back({"mine", "Mine", "u", true, std::nullopt, true}); },
         false,
         [](const AppSettings& s) {
             // An id outside the built-in table has no value to be reset to, so its flag stays
             // true.
             EXPECT_TRUE(find(s, "mine").supports_structured_output);
             EXPECT_FALSE(s.post_process_api_keys.contains("mine"));
             EXPECT_FALSE(s.post_process_models.contains("mine"));
         }},
        {"empty apple model becomes the default, empty openai model stays, chosen model stays",
         [](AppSettings& s) {
             // Only a provider whose built-in model is not empty gets its empty model filled. That
             // holds for this one, while "openai" has an empty built-in model and stays as it is.
             s.post_process_models["apple_intelligence"] = "";
             s.post_process_models["openai"] = "";
             s.post_process_models["groq"] = "llama-3.3-70b";
         },
         true,
         [](const AppSettings& s) {
             EXPECT_EQ(s.post_process_models.at("apple_intelligence"), "Apple Intelligence");
             EXPECT_EQ(s.post_process_models.at("openai"), "");
             EXPECT_EQ(s.post_process_models.at("groq"), "llama-3.3-70b");
         }},
        {"a stored key stays, a missing key entry is added empty",
         [](AppSettings& s) {
             // A key that is present is left alone. Only the entry erased on the next line is put
             // back, with an empty text.
             s.post_process_api_keys["openai"] = "sk-1";
             s.post_process_api_keys.erase("groq");
         },
         true,
         [](const AppSettings& s) {
             EXPECT_EQ(s.post_process_api_keys.at("openai"), "sk-1");
             EXPECT_EQ(s.post_process_api_keys.at("groq"), "");
         }},
        {"only the first of two entries with the same id is updated",
         [](AppSettings& s) {
             // Sets the flag on the built-in entry, then appends a second one with the same id and
             // the same flag. The merge stops at the first match, so the appended entry keeps
             // true.
             for (auto& p : s.post_process_providers)
                 if (p.id == "anthropic") p.supports_structured_output = true;
             s.post_process_providers.push_back({"anthropic", "Second", "u", false, std::nullopt, true});
         },
         true,
         [](const AppSettings& s) {
             EXPECT_FALSE(find(s, "anthropic").supports_structured_output);
             EXPECT_TRUE(s.post_process_providers.back().supports_structured_output);
             // Nine built-in entries and the appended one: the merge neither adds nor removes any
             // here.
             EXPECT_EQ(s.post_process_providers.size(), 10u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh default record, so the edits of one case cannot reach the
        // next.
        AppSettings s = get_default_settings();
        c.stored(s);
        // The merge runs before the check, as it is what alters s.
        EXPECT_EQ(ensure_post_process_providers(s), c.changed);
        c.check(s);
        // Once merged, a second pass finds nothing to do.
        EXPECT_FALSE(ensure_post_process_providers(s));
    }
}

// Resetting the flag overrides a stored value, so the log has to name the provider with the old
// and the new value.
TEST(EnsureProviders, StructuredOutputResetIsLogged) {
    AppSettings s = get_default_settings();
    for (auto& p : s.post_process_providers)
        if (p.id == "anthropic") p.supports_structured_output = true;
    testing::LogCapture logs;
    EXPECT_TRUE(ensure_post_process_providers(s));
    // find() picks lines by part of their text. The size is asserted before lines[0] is used.
    auto lines = logs.find("Updating supports_structured_output");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Updating supports_structured_output for provider 'anthropic' from true to false");
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].target, "sorvi_app_lib::settings");
    EXPECT_FALSE(find(s, "anthropic").supports_structured_output);
}

}  // namespace
}  // namespace sorvi::settings

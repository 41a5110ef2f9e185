/*
 * Checks model listing in two ways: as plain JSON parsing, and end to end with a scripted server
 * in the provider's place. A fetch test gives a ProviderServer its replies, builds settings that
 * point one provider at the server's address, calls fetch_models and compares the names or the
 * error text. The server also records what it receives, so a test can check the request that went
 * out, or that none did. Each server is checked to have started before its address is used.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm_client/models.hpp"
#include "settings/defaults.hpp"
#include "support/log_capture.hpp"
#include "support/provider_server.hpp"

namespace {

using nlohmann::json;
using sorvi::llm_client::extract_model_names;
using sorvi::llm_client::fetch_models;
using sorvi::testing::ProviderServer;
using sorvi::testing::reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Names = std::vector<std::string>;

// Works on a copy of the defaults, matching the id exactly. An id that no provider has leaves the
// list as it was, yet its key is still stored, so the unknown-provider cases do hold a key. With
// no key the map is untouched, while a blank key is stored as given.
sorvi::settings::AppSettings settings_with(const std::string& id, const std::string& base_url,
                                           std::optional<std::string> key) {
    auto settings = sorvi::settings::get_default_settings();
    for (auto& p : settings.post_process_providers)
        if (p.id == id) p.base_url = base_url;
    if (key) settings.post_process_api_keys[id] = *key;
    return settings;
}

TEST(ModelNames, ReplyShapes) {
    struct Case {
        const char* name;
        const char* body;
        Names names;
    };
    // Inside "data" only objects can give a name, so "text" and 7 are passed over. In a top-level
    // list only strings can, so {"id":"z"} is dropped. The first row has b before a, which shows
    // that reply order is kept and not sorted.
    const std::vector<Case> cases = {
        {"data ids", R"({"object":"list","data":[{"id":"b"},{"id":"a","owned_by":"x"}]})", {"b", "a"}},
        {"name when id is no text", R"({"data":[{"id":5,"name":"named"},{"name":"only-name"}]})", {"named", "only-name"}},
        {"neither", R"({"data":[{"id":null},{"x":1},"text",7,{"id":"kept"}]})", {"kept"}},
        {"duplicates stay", R"({"data":[{"id":"m"},{"id":"m"}]})", {"m", "m"}},
        {"untrimmed", R"({"data":[{"id":" m "}]})", {" m "}},
        {"top-level list", R"(["x", 1, null, "y", {"id":"z"}])", {"x", "y"}},
        {"object without data", R"({"models":[{"id":"a"}]})", {}},
        {"data not a list", R"({"data":{"id":"a"}})", {}},
        {"a text", R"("gpt")", {}},
        {"a number", "5", {}},
        {"null", "null", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_model_names(json::parse(c.body)), c.names);
    }
}

TEST(FetchModels, AgainstTheProvider) {
    ProviderServer server(json::array({reply(200, R"({"data":[{"id":"m1"},{"id":"m2"}]})")}));
    ASSERT_TRUE(server.started());
    // The trailing slash matters: "/v1/" must be joined to the models path as "/v1/models",
    // without a double slash.
    auto settings = settings_with("openai", server.base_url() + "/v1/", "sk-k");
    settings.post_process_providers[0].models_endpoint = "/other";  // not used: the path is always /models
    auto names = fetch_models(settings, "openai");
    ASSERT_TRUE(names.ok()) << names.error();
    EXPECT_THAT(names.value(), ElementsAre("m1", "m2"));
    // The count is asserted before indexing, because a failed ASSERT leaves the test before
    // requests[0] is touched.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/models");
    EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer sk-k"));
    EXPECT_EQ(requests[0].header("X-Title"), std::optional<std::string>("Sorvi"));
    EXPECT_TRUE(requests[0].body.empty());
}

TEST(FetchModels, CustomNeedsNoKey) {
    // The single scripted reply has to serve both passes of the loop below.
    ProviderServer server(json::array({reply(200, R"(["llama3"])")}));
    ASSERT_TRUE(server.started());
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
        auto names = fetch_models(settings_with("custom", server.base_url() + "/v1", key), "custom");
        ASSERT_TRUE(names.ok()) << names.error();
        EXPECT_THAT(names.value(), ElementsAre("llama3"));
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Index 0 is the missing key and index 1 the two-space key. A blank key still produces a
    // header, but trailing spaces are not part of an HTTP header value, so just "Bearer" arrives.
    EXPECT_FALSE(requests[0].has_header("Authorization"));
    EXPECT_EQ(requests[1].header("Authorization"), std::optional<std::string>("Bearer"));  // "Bearer   " as sent
}

TEST(FetchModels, FailuresWithoutARequest) {
    // This server should stay idle. It is there so that a request sent by mistake is recorded and
    // fails the last check.
    ProviderServer server(json::array({reply(200, "[]")}));
    ASSERT_TRUE(server.started());
    struct Case {
        std::string provider_id;
        std::optional<std::string> key;
        bool ok;
        std::string text;
    };
    // The key test treats Unicode white space as blank too, and provider ids are case-sensitive. A
    // line break inside a key is refused before connecting. The last row is a success that needs
    // neither key nor request.
    const std::vector<Case> cases = {
        {"openai", std::nullopt, false,
         "API key is required for OpenAI. Please add an API key to list available models."},
        {"openai", " \t\n", false, "API key is required for OpenAI. Please add an API key to list available models."},
        {"openai", "\xE3\x80\x80", false,  // U+3000, an ideographic space
         "API key is required for OpenAI. Please add an API key to list available models."},
        {"OpenAI", "k", false, "Provider 'OpenAI' not found"},
        {"nope", "k", false, "Provider 'nope' not found"},
        {"anthropic", "bad\nkey", false, "Invalid API key header value: failed to parse header value"},
        {"apple_intelligence", std::nullopt, true, "Apple Intelligence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider_id);
        auto settings = settings_with(c.provider_id, server.base_url(), c.key);
        if (c.provider_id == "OpenAI") settings.post_process_api_keys["OpenAI"] = "k";
        auto names = fetch_models(settings, c.provider_id);
        ASSERT_EQ(names.ok(), c.ok);
        if (c.ok)
            EXPECT_THAT(names.value(), ElementsAre(c.text));
        else
            EXPECT_EQ(names.error(), c.text);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(FetchModels, ProviderReplies) {
    struct Case {
        nlohmann::json reply;
        std::string error;
    };
    // An HTTP error puts the reply body after the status, so an empty body leaves the message
    // ending in ": ". A 200 reply can still fail, when its body is not JSON.
    const std::vector<Case> cases = {
        {reply(401, R"({"error":"Incorrect API key"})"),
         R"(Model list request failed (401 Unauthorized): {"error":"Incorrect API key"})"},
        {reply(404, ""), "Model list request failed (404 Not Found): "},
        {reply(200, "<html><body>Welcome</body></html>", {{"Content-Type", "text/html"}}), "Failed to parse response: "},
        {{{"action", "close"}}, "Failed to fetch models: "},
    };
    for (const auto& c : cases) {
        ProviderServer server(json::array({c.reply}));
        ASSERT_TRUE(server.started());
        auto names = fetch_models(settings_with("groq", server.base_url(), "gk"), "groq", {std::chrono::milliseconds(500),
                                                                                          std::chrono::seconds(2)});
        ASSERT_FALSE(names.ok());
        // An expected text ending in ": " is compared as a prefix, since what follows may be
        // wording from the parser or the transport.
        if (c.error.ends_with(": "))
            EXPECT_THAT(names.error(), StartsWith(c.error));
        else
            EXPECT_EQ(names.error(), c.error);
    }
}

// A model list is read up to 1 MiB: a longer one is refused without being held whole.
TEST(FetchModels, AListOverTheLimitIsRefused) {
    // Describes the reply as a repeated piece instead of a full string. Each piece ends in a
    // comma, so the suffix must add one last entry to keep the JSON valid.
    const auto list = [](std::size_t entries) {
        return nlohmann::json{{"status", 200},
                              {"prefix", R"({"data":[)"},
                              {"body", R"({"id":"model-with-a-long-enough-name"},)"},
                              {"repeat", entries},
                              {"suffix", R"({"id":"last"}]})"}};
    };
    // One repeated entry is 39 bytes: 100,000 of them make 3.9 million bytes, well over the limit,
    // and 1,000 make about 39 KB, well under it.
    ProviderServer long_list(json::array({list(100'000)}));  // about 4 MB
    ProviderServer short_list(json::array({list(1'000)}));
    ASSERT_TRUE(long_list.started() && short_list.started());
    auto refused = fetch_models(settings_with("groq", long_list.base_url(), "gk"), "groq");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Response too large");
    auto names = fetch_models(settings_with("groq", short_list.base_url(), "gk"), "groq");
    ASSERT_TRUE(names.ok()) << names.error();
    // 1,000 repeated entries plus the one in the suffix; equal names are not merged.
    EXPECT_EQ(names.value().size(), 1'001u);
}

TEST(FetchModels, KeyStaysSecret) {
    const std::string key = "gsk-DISTINCT-9b2e";
    // Must exist before the fetch, or the records written during it would be missed.
    sorvi::testing::LogCapture logs;
    ProviderServer server(json::array({reply(403, "key gsk-DISTINCT-9b2e is revoked")}));
    ASSERT_TRUE(server.started());
    auto names = fetch_models(settings_with("groq", server.base_url(), key), "groq");
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error(), "Model list request failed (403 Forbidden): key *** is revoked");
    // Finding the expected record proves that the capture works; without it the loop below would
    // also pass on an empty log.
    EXPECT_TRUE(logs.contains("Fetching models from: " + server.base_url() + "/models"));
    for (const auto& record : logs.records()) EXPECT_THAT(record.message, Not(HasSubstr(key)));
}

}  // namespace

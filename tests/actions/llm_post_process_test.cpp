/*
 * Checks how a raw transcript is handed to a language model and what comes back, against a
 * scripted loopback server and a double of the on-device model. settings_for() selects a provider
 * with its model, key and prompt, and options() supplies the double and short time-outs; both go
 * into post_process_transcription, which returns a text or nothing. The tests compare that result
 * with the log lines and with the requests or calls that reached the other side. Replies are
 * scripted in order, so the number of requests shows whether a fallback took place. The helpers
 * that clean prompts and answers are tested directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/llm_post_process.hpp"
#include "settings/defaults.hpp"
#include "support/apple_llm_double.hpp"
#include "support/log_capture.hpp"
#include "support/provider_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sorvi::actions::post_process_transcription;
using sorvi::actions::PostProcessOptions;
using sorvi::testing::AppleLlmDouble;
using sorvi::testing::chat_body;
using sorvi::testing::LogCapture;
using sorvi::testing::ProviderServer;
using sorvi::testing::reply;
using ::testing::HasSubstr;

// The structured road cuts the placeholder and trims, which leaves "Clean this up:" as the system
// message. The plain road fills the placeholder and keeps both newlines.
const std::string kPrompt = "Clean this up:\n${output}\n";

// The given provider selected with a model, a key and one prompt.
sorvi::settings::AppSettings settings_for(const std::string& id, const std::string& base_url,
                                          std::optional<bool> structured = std::nullopt) {
    auto s = sorvi::settings::get_default_settings();
    s.post_process_provider_id = id;
    for (auto& p : s.post_process_providers) {
        // Only the entry with this id is changed. An id that the defaults do not list would leave
        // every provider as it was.
        if (p.id != id) continue;
        p.base_url = base_url;
        // Without a value the provider keeps its default. The tests count on that: "openai" is
        // asked for structured output, "custom" is not.
        if (structured) p.supports_structured_output = *structured;
    }
    // For the on-device provider the model field can carry a token limit. This text is not a
    // number, so the limit passed on is 0.
    s.post_process_models[id] = id == "apple_intelligence" ? "Apple Intelligence" : "model-1";
    s.post_process_api_keys[id] = "key-1";
    s.post_process_prompts = {{"p1", "Prompt", kPrompt}};
    s.post_process_selected_prompt_id = "p1";
    return s;
}

// The default double lives only until the end of the full expression that calls options(). The
// tests therefore pass the result straight into the call under test and do not store it.
PostProcessOptions options(const AppleLlmDouble& apple = AppleLlmDouble()) {
    PostProcessOptions o;
    o.apple = apple.api();
    // Kept short so that the case with the silent server, which runs into the time-out on three
    // requests, ends soon.
    o.timeouts = {500ms, 1500ms};
    return o;
}

// A structured answer travels as the text of an ordinary chat message, so the JSON sits as a
// string inside the outer JSON.
std::string structured_reply(const std::string& content) { return chat_body(content); }

TEST(PostProcessText, HelperRules) {
    // All placeholders are cut first and only the ends are trimmed afterwards. The two spaces that
    // stood around the first placeholder therefore remain between "Fix" and "and".
    EXPECT_EQ(sorvi::actions::strip_output_placeholder("  Fix ${output} and ${output}\n"), "Fix  and");
    EXPECT_EQ(sorvi::actions::strip_output_placeholder("${output}"), "");
    // U+200B, U+200C, U+200D and U+FEFF are removed. U+2060 and the trailing space stay, so this
    // helper neither drops every invisible character nor trims.
    EXPECT_EQ(sorvi::actions::remove_invisible_chars("a\u200Bb\u200Cc\u200Dd\uFEFFe \u2060 "), "abcde \u2060 ");
    // A provider's answer is typed or pasted: only text, tab and newline reach the target.
    const struct {
        // Some literals are split after an escape because a \x escape takes in all hex digits that
        // follow: "\x9B" "31m" written as one would be read as a single, far too large number.
        const char* given;
        const char* kept;
    } controls[] = {
        {"line one\nline two\ttab", "line one\nline two\ttab"},
        {"carriage\r\nreturn, bell\a, nul\x01, del\x7F", "carriage\nreturn, bell, nul, del"},
        {"\x1B[31mred\x1B[0m \x1B[2J\x1B[?25lcleared", "red cleared"},
        {"title\x1B]0;pwned\x07 and \x1B]8;;http://x\x1B\\link\x1B]8;;\x1B\\", "title and link"},
        {"\x1BPdevice control\x1B\\kept \x1B(Bcharset \x1B=keypad", "kept charset keypad"},
        {"8-bit \xC2\x9B" "31mCSI\xC2\x9B" "0m, \xC2\x9D" "0;t\xC2\x9C, \xC2\x85NEL", "8-bit CSI, , NEL"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"cut at the end \x1B", "cut at the end "},
        {"unterminated \x1B]0;title", "unterminated "},
    };
    // The filter has to work on code points. The bytes 82, 9F, 98 and 80 inside the euro sign and
    // the emoji look like 8-bit controls, yet those characters stay whole, while U+009B, written
    // C2 9B, starts a sequence. A title sequence ends at \x07 or at ESC backslash; without either,
    // everything up to the end of the text is dropped.
    for (const auto& c : controls) EXPECT_EQ(sorvi::actions::remove_control_sequences(c.given), c.kept) << c.given;

    // Compared as text, so the order of the keys counts too: "type" stands first and
    // "additionalProperties" last, which an alphabetically sorted JSON object would not give.
    const auto schema = sorvi::actions::transcription_output_schema().dump();
    EXPECT_EQ(schema,
              R"({"type":"object","properties":{"transcription":{"type":"string","description":)"
              R"("The cleaned and processed transcription text"}},"required":["transcription"],"additionalProperties":false})");
}

TEST(PostProcessText, SkipsWithTheirLogLines) {
    // A reply is ready so that a request sent by mistake would succeed and show up both in the
    // result and in the request list.
    ProviderServer server(json::array({reply(200, chat_body("never"))}));
    ASSERT_TRUE(server.started());
    struct Case {
        const char* line;
        // Breaks one thing in settings that would otherwise work, so the logged reason can come
        // only from that change. A blank model and a missing one give the same reason.
        std::function<void(sorvi::settings::AppSettings&)> change;
    };
    const std::vector<Case> cases = {
        {"Post-processing enabled but no provider is selected", [](auto& s) { s.post_process_provider_id = "gone"; }},
        {"Post-processing skipped because provider 'openai' has no model configured",
         [](auto& s) { s.post_process_models["openai"] = " \t"; }},
        {"Post-processing skipped because provider 'openai' has no model configured",
         [](auto& s) { s.post_process_models.erase("openai"); }},
        {"Post-processing skipped because no prompt is selected",
         [](auto& s) { s.post_process_selected_prompt_id.reset(); }},
        {"Post-processing skipped because prompt 'p9' was not found",
         [](auto& s) { s.post_process_selected_prompt_id = "p9"; }},
        {"Post-processing skipped because the selected prompt is empty",
         [](auto& s) { s.post_process_prompts[0].prompt = "  \n "; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto settings = settings_for("openai", server.base_url());
        c.change(settings);
        LogCapture logs;
        EXPECT_EQ(post_process_transcription(settings, "text", options()), std::nullopt);
        const auto found = logs.find(c.line);
        // Exactly one line, at Debug level: a skip is not reported as an error.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].level, sorvi::log::Level::Debug);
        EXPECT_EQ(found[0].target, "sorvi_app_lib::actions");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(PostProcessText, StructuredReplies) {
    struct Case {
        const char* name;
        // The message text to be wrapped in a chat body, or with raw_body set the complete body.
        // The latter is needed for a reply whose content is null.
        std::string content_or_body;
        bool raw_body;
        // Only a reply without content gives nothing. Content that is not the expected JSON is
        // still used as the answer, after the same removal of invisible characters.
        std::optional<std::string> result;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"member", R"({"transcription":"Hi\u200b there "})", false, "Hi there ",
         "Structured output post-processing succeeded for provider 'openai'. Output length: 9 chars"},
        {"not JSON", "Plain\u200D answer", false, "Plain answer",
         "Failed to parse structured output JSON: "},
        {"no member", R"({"text":"x"})", false, R"({"text":"x"})", "Structured output response missing 'transcription' field"},
        {"member not text", R"({"transcription":5})", false, R"({"transcription":5})",
         "Structured output response missing 'transcription' field"},
        {"no content", R"({"choices":[{"message":{"content":null}}]})", true, std::nullopt,
         "LLM API response has no content"},
    };
    // Each case has its own server, so the single request counted below shows that a 200 reply is
    // final: even unusable content does not lead to a plain retry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = c.raw_body ? c.content_or_body : structured_reply(c.content_or_body);
        ProviderServer server(json::array({reply(200, body)}));
        ASSERT_TRUE(server.started());
        LogCapture logs;
        EXPECT_EQ(post_process_transcription(settings_for("openai", server.base_url()), "hi there", options()), c.result);
        EXPECT_TRUE(logs.contains(c.log));
        EXPECT_TRUE(logs.contains("Using structured outputs for provider 'openai'"));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto sent = json::parse(requests[0].body);
        EXPECT_EQ(sent["model"], "model-1");
        // The instructions and the transcript go in separate messages here, unlike on the plain
        // road. The extra parentheses keep the commas of the braced value inside one macro
        // argument.
        EXPECT_EQ(sent["messages"][0], (json{{"role", "system"}, {"content", "Clean this up:"}}));
        EXPECT_EQ(sent["messages"][1], (json{{"role", "user"}, {"content", "hi there"}}));
        EXPECT_EQ(sent["response_format"]["json_schema"]["name"], "transcription_output");
        EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer key-1"));
    }
}

TEST(PostProcessText, StructuredFailureIsRetriedOncePlain) {
    ProviderServer server(json::array({reply(400, "response_format unsupported"), reply(200, chat_body("Retried\uFEFF."))}));
    ASSERT_TRUE(server.started());
    LogCapture logs;
    EXPECT_EQ(post_process_transcription(settings_for("openai", server.base_url()), "raw words", options()),
              std::optional<std::string>("Retried."));
    EXPECT_TRUE(logs.contains(
        "Structured output failed for provider 'openai': API request failed with status 400 Bad Request: response_format "
        "unsupported. Falling back to legacy mode."));
    // "Clean this up:" and its newline are 15 characters, "raw words" is 9 and the last newline 1,
    // together 25.
    EXPECT_TRUE(logs.contains("Processed prompt length: 25 chars"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The retry is one user message with the transcript filled into the prompt, and without
    // response_format, which the server had refused. The body is compared as text, so the order of
    // its keys matters.
    EXPECT_EQ(requests[1].body,
              R"({"model":"model-1","messages":[{"role":"user","content":"Clean this up:\nraw words\n"}]})");
}

// Every way a provider can fail gives nothing, and the plain provider is asked exactly once.
TEST(PostProcessText, ProviderFailuresGiveNothing) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> reply;  // none: a closed port
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"refused", std::nullopt, "HTTP request failed: "},
        {"401", reply(401, "no"), "API request failed with status 401 Unauthorized: no"},
        {"429", reply(429, "{}"), "API request failed with status 429 Too Many Requests: {}"},
        {"500", reply(500, ""), "API request failed with status 500 Internal Server Error: "},
        {"time-out", nlohmann::json{{"action", "silent"}}, "HTTP request failed: "},
        {"not JSON", reply(200, "<html>"), "Failed to parse API response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty for the refused case, which uses the address of a closed port instead.
        std::optional<ProviderServer> server;
        std::string base = "http://127.0.0.1:" + std::to_string(sorvi::testing::closed_port());
        if (c.reply) {
            // The one scripted reply answers every request of the case, so the plain retry meets
            // the same failure as the structured attempt.
            server.emplace(json::array({*c.reply}));
            ASSERT_TRUE(server->started());
            base = server->base_url();
        }
        for (bool structured : {false, true}) {
            LogCapture logs;
            EXPECT_EQ(post_process_transcription(settings_for("groq", base, structured), "words", options()), std::nullopt);
            const auto failed = logs.find("LLM post-processing failed for provider 'groq': " + c.cause);
            // One error line on either road: a failed structured attempt logs only its fallback,
            // and the plain failure after it is the one reported.
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].level, sorvi::log::Level::Error);
            EXPECT_THAT(failed[0].message, HasSubstr(". Falling back to original transcription."));
            EXPECT_EQ(logs.find("Falling back to legacy mode.").size(), structured ? 1u : 0u);
        }
        // The plain pass makes one request; the structured pass makes two, its own and the plain
        // retry. That gives three per case.
        if (server) {
            EXPECT_EQ(server->requests().size(), 3u);
        }
    }
}

TEST(PostProcessText, PlainReplies) {
    // Three calls use up the three replies in order: a text, an empty text and no choices at all.
    // The empty text is still an answer; only the missing choice gives nothing. The first keeps
    // its outer spaces and loses only U+200C, which leaves 13 characters.
    ProviderServer server(json::array({reply(200, chat_body("  Kept as is \u200C")), reply(200, chat_body("")),
                                       reply(200, R"({"choices":[]})")}));
    ASSERT_TRUE(server.started());
    auto settings = settings_for("custom", server.base_url());
    settings.post_process_prompts[0].prompt = "A ${output} B ${output}";
    LogCapture logs;
    EXPECT_EQ(post_process_transcription(settings, "x", options()), std::optional<std::string>("  Kept as is "));
    EXPECT_TRUE(logs.contains("LLM post-processing succeeded for provider 'custom'. Output length: 13 chars"));
    EXPECT_EQ(post_process_transcription(settings, "x", options()), std::optional<std::string>(""));
    EXPECT_EQ(post_process_transcription(settings, "x", options()), std::nullopt);
    EXPECT_TRUE(logs.contains("LLM API response has no content"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(json::parse(requests[0].body)["messages"], (json::array({{{"role", "user"}, {"content", "A x B x"}}})));
}

TEST(PostProcessText, OnDeviceModel) {
    struct Case {
        const char* name;
        // Only 1 means available. The case with 2 shows that other non-zero values are refused.
        std::int32_t available;
        // Read as a token limit: " 50 " gives 50 despite the spaces, and "-3" is passed on
        // unchanged. 99999999999 does not fit into 32 bits and gives 0, as does text that is not a
        // number.
        std::string model;
        // Empty when the model must not be called at all; the loop then expects no recorded call.
        std::optional<AppleLlmDouble::Reply> reply;
        std::optional<std::string> result;
        std::string log;
        std::int32_t max_tokens;
    };
    const std::vector<Case> cases = {
        {"unavailable", 0, "Apple Intelligence", std::nullopt, std::nullopt,
         "Apple Intelligence selected but not currently available on this device", 0},
        {"answers 2", 2, "Apple Intelligence", std::nullopt, std::nullopt,
         "Apple Intelligence selected but not currently available on this device", 0},
        {"text", 1, "Apple Intelligence", AppleLlmDouble::Reply::text("Tidy\u200B text "), "Tidy text ",
         "Apple Intelligence post-processing succeeded. Output length: 10 chars", 0},
        {"token limit", 1, " 50 ", AppleLlmDouble::Reply::text("ok"), "ok", "post-processing succeeded", 50},
        {"negative limit", 1, "-3", AppleLlmDouble::Reply::text("ok"), "ok", "post-processing succeeded", -3},
        {"too big a limit", 1, "99999999999", AppleLlmDouble::Reply::text("ok"), "ok", "post-processing succeeded", 0},
        {"blank reply", 1, "Apple Intelligence", AppleLlmDouble::Reply::text(" \n"), std::nullopt,
         "Apple Intelligence returned an empty response", 0},
        {"failure", 1, "Apple Intelligence", AppleLlmDouble::Reply::failure("Model refused"), std::nullopt,
         "Apple Intelligence post-processing failed: Model refused", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppleLlmDouble apple;
        apple.set_available(c.available);
        if (c.reply) apple.script({*c.reply});
        auto settings = settings_for("apple_intelligence", "apple-intelligence://local");
        settings.post_process_models["apple_intelligence"] = c.model;
        LogCapture logs;
        EXPECT_EQ(post_process_transcription(settings, "some words", options(apple)), c.result);
        EXPECT_TRUE(logs.contains(c.log));
        if (c.reply) {
            ASSERT_EQ(apple.calls().size(), 1u);
            EXPECT_EQ(apple.calls()[0].system_prompt, "Clean this up:");
            EXPECT_EQ(apple.calls()[0].user_content, "some words");
            EXPECT_EQ(apple.calls()[0].max_tokens, c.max_tokens);
        } else {
            EXPECT_TRUE(apple.calls().empty());
        }
        // The caller owns each record it is given and has to free it, after a failure or a blank
        // reply as well as after a success.
        EXPECT_EQ(apple.records_freed(), apple.records_given());
        // No fallback to a chat request for the on-device provider.
        EXPECT_FALSE(logs.contains("Sending chat completion request"));
    }
}

TEST(PostProcessText, LinkedOnDeviceModelIsUnavailable) {
    LogCapture logs;
    // No options are passed, so the linked on-device functions are used in place of the double.
    EXPECT_EQ(post_process_transcription(settings_for("apple_intelligence", "apple-intelligence://local"), "w"),
              std::nullopt);
    EXPECT_TRUE(logs.contains("Apple Intelligence selected but not currently available on this device"));
}

}  // namespace

/*
 * Sends chat completion requests to scripted local servers and checks both sides: what the server
 * received and what the caller gets back. A ProviderServer takes a list of replies and records the
 * requests; send_chat_completion returns the text, an empty optional when the reply has none, or
 * an error string. The cases follow a request along its way, from address, headers and body
 * through transport failures to status, reply parsing and size limit. The last ones cover aborting
 * and keeping API keys out of clear traffic, logs and errors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/reason_phrase.hpp"
#include "llm_client/llm_client.hpp"
#include "support/log_capture.hpp"
#include "support/provider_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sorvi::llm_client::send_chat_completion;
using sorvi::llm_client::Timeouts;
using sorvi::settings::PostProcessProvider;
using sorvi::testing::ProviderServer;
using sorvi::testing::reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The id is passed on as given because the client compares it exactly to choose the headers. The
// base URL is where each test points the client at its own server.
PostProcessProvider provider(std::string id, std::string base_url, bool structured = false) {
    return PostProcessProvider{id, id + " label", std::move(base_url), false, "/models", structured};
}

// A short leash for the cases that wait on a silent peer.
constexpr Timeouts kShort{500ms, 1500ms};

TEST(ReasonPhrase, KnownAndUnknownCodes) {
    EXPECT_EQ(sorvi::http::status_text(429), "429 Too Many Requests");
    EXPECT_EQ(sorvi::http::status_text(401), "401 Unauthorized");
    EXPECT_EQ(sorvi::http::status_text(500), "500 Internal Server Error");
    // Codes without a known phrase get a fixed placeholder, so the text has the same form for
    // every code, even for an unassigned success code like 299.
    EXPECT_EQ(sorvi::http::status_text(599), "599 <unknown status code>");
    EXPECT_EQ(sorvi::http::status_text(299), "299 <unknown status code>");
}

TEST(ChatCompletion, AddressDropsEveryTrailingSlash) {
    // The list holds a single reply, yet three requests follow: the server goes on giving its last
    // reply.
    ProviderServer server(json::array({reply(200, sorvi::testing::chat_body("ok"))}));
    ASSERT_TRUE(server.started());
    // Removing just one slash would turn the third address into /v1///chat/completions less one
    // slash, still a different path from the one expected below.
    for (const std::string suffix : {"/v1", "/v1/", "/v1///"}) {
        auto result = send_chat_completion(provider("openai", server.base_url() + suffix), "k", "m", "hi", std::nullopt,
                                           std::nullopt);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), std::optional<std::string>("ok"));
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/v1/chat/completions");
    }
}

TEST(ChatCompletion, HeadersPerProviderAndKey) {
    struct Case {
        std::string id;
        std::string key;
        std::optional<std::string> authorization;
        std::optional<std::string> x_api_key;
    };
    // A key goes out as a Bearer token, except for the id anthropic, where it goes into x-api-key.
    // An empty key sends neither header, as a local provider may need none. Bytes above 0x7F are
    // passed through unchanged.
    const std::vector<Case> cases = {
        {"openai", "sk-one", "Bearer sk-one", std::nullopt},
        {"custom", "", std::nullopt, std::nullopt},
        {"openai", "", std::nullopt, std::nullopt},
        {"anthropic", "", std::nullopt, std::nullopt},
        {"anthropic", "ak-two", std::nullopt, "ak-two"},
        {"Anthropic", "ak-3", "Bearer ak-3", std::nullopt},  // the id is compared exactly
        {"groq", "a\tb", "Bearer a\tb", std::nullopt},         // a tab is a valid header byte
        {"openai", "caf\xC3\xA9", "Bearer caf\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " key=" + c.key);
        ProviderServer server(json::array({reply(200, sorvi::testing::chat_body("x"))}));
        ASSERT_TRUE(server.started());
        auto result = send_chat_completion(provider(c.id, server.base_url() + "/v1"), c.key, "m", "u", std::nullopt,
                                           std::nullopt);
        ASSERT_TRUE(result.ok()) << result.error();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.path, "/v1/chat/completions");
        EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("application/json"));
        EXPECT_EQ(r.header("Referer"), std::optional<std::string>(sorvi::llm_client::kProjectUrl));
        EXPECT_EQ(r.header("User-Agent"), "Sorvi/1.0 (+" + std::string(sorvi::llm_client::kProjectUrl) + ")");
        EXPECT_EQ(r.header("X-Title"), std::optional<std::string>("Sorvi"));
        EXPECT_EQ(r.header("Accept"), std::optional<std::string>("*/*"));
        EXPECT_EQ(r.header("Authorization"), c.authorization);
        EXPECT_EQ(r.header("x-api-key"), c.x_api_key);
        // The version header goes with x-api-key, so an anthropic request without a key has
        // neither.
        EXPECT_EQ(r.header("anthropic-version"),
                  c.x_api_key ? std::optional<std::string>("2023-06-01") : std::nullopt);
        // libcurl can add this header by itself and then hold the body back until the server
        // agrees, so its absence has to be checked.
        EXPECT_FALSE(r.has_header("Expect"));
    }
}

TEST(ChatCompletion, KeyThatIsNoHeaderValueIsRefusedBeforeConnecting) {
    ProviderServer server(json::array({reply(200, sorvi::testing::chat_body("x"))}));
    ASSERT_TRUE(server.started());
    struct Case {
        std::string id;
        std::string key;
        std::string error;
    };
    // A line break in a key would end the header and let the rest pass as another one, so control
    // characters are refused and not stripped, even a single one at the end. The message names the
    // header that the provider id selects.
    const std::vector<Case> cases = {
        {"anthropic", "ab\ncd", "Invalid API key header value: failed to parse header value"},
        {"openai", "ab\ncd", "Invalid authorization header value: failed to parse header value"},
        {"openai", std::string("a\0b", 3), "Invalid authorization header value: failed to parse header value"},
        {"zai", "del\x7F", "Invalid authorization header value: failed to parse header value"},
        {"anthropic", "cr\r", "Invalid API key header value: failed to parse header value"},
    };
    for (const auto& c : cases) {
        auto result = send_chat_completion(provider(c.id, server.base_url()), c.key, "m", "u", std::nullopt, std::nullopt);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
    // The refusal has to come before any traffic, which the untouched request list shows.
    EXPECT_TRUE(server.requests().empty());
}

TEST(ChatCompletion, BodyBytesAreExact) {
    // ordered_json keeps the order of insertion. The plain json type sorts its keys and would put
    // required before type, which breaks the comparison of the bytes.
    nlohmann::ordered_json schema;
    schema["type"] = "object";
    schema["required"] = {"transcription"};
    struct Case {
        std::optional<std::string> system;
        std::optional<nlohmann::ordered_json> schema;
        std::string body;
    };
    // The system message, if there is one, comes before the user message, and response_format
    // appears only with a schema. Quotes and line breaks are escaped, while the accented letter
    // stays as UTF-8.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, R"({"model":"gpt-x","messages":[{"role":"user","content":"say \"hi\"\nnow é"}]})"},
        {"Be brief.", std::nullopt,
         R"({"model":"gpt-x","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"say \"hi\"\nnow é"}]})"},
        {"S", schema,
         R"({"model":"gpt-x","messages":[{"role":"system","content":"S"},{"role":"user","content":"say \"hi\"\nnow é"}],)"
         R"("response_format":{"type":"json_schema","json_schema":{"name":"transcription_output","strict":true,)"
         R"("schema":{"type":"object","required":["transcription"]}}}})"},
    };
    for (const auto& c : cases) {
        ProviderServer server(json::array({reply(200, sorvi::testing::chat_body("x"))}));
        ASSERT_TRUE(server.started());
        auto result = send_chat_completion(provider("openai", server.base_url()), "", "gpt-x", "say \"hi\"\nnow é",
                                           c.system, c.schema);
        ASSERT_TRUE(result.ok()) << result.error();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The body is compared as a string and not as parsed JSON, so field order and spacing
        // count too.
        EXPECT_EQ(requests[0].body, c.body);
    }
}

TEST(ChatCompletion, ReplyShapes) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::optional<std::string> content;
    };
    // There are three outcomes: text, success without text, and a parse error. An empty string is
    // text, while null, a missing content field or an empty list of choices is success without
    // text. Every choice must be well formed although only the first is used, so a bad second one
    // fails the whole reply.
    const std::vector<Case> cases = {
        {"content", R"({"choices":[{"message":{"role":"assistant","content":"Hello."}}],"usage":{}})", true, "Hello."},
        {"empty content", R"({"choices":[{"message":{"content":""}}]})", true, ""},
        {"first of two", R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", true, "a"},
        {"structured text kept as text", R"({"choices":[{"message":{"content":"{\"transcription\":\"x\"}"}}]})", true,
         R"({"transcription":"x"})"},
        {"no choices", R"({"choices":[]})", true, std::nullopt},
        {"content null", R"({"choices":[{"message":{"content":null}}]})", true, std::nullopt},
        {"content missing", R"({"choices":[{"message":{"role":"assistant"}}]})", true, std::nullopt},
        {"trailing white space", "{\"choices\":[]} \n\t", true, std::nullopt},
        {"content a number", R"({"choices":[{"message":{"content":5}}]})", false, std::nullopt},
        {"no message", R"({"choices":[{"index":0}]})", false, std::nullopt},
        {"bad second choice", R"({"choices":[{"message":{"content":"a"}},{"index":1}]})", false, std::nullopt},
        {"trailing garbage", R"({"choices":[]}xyz)", false, std::nullopt},
        {"no choices key", R"({"id":"x"})", false, std::nullopt},
        {"choices not a list", R"({"choices":{}})", false, std::nullopt},
        {"not JSON", "<html>oops</html>", false, std::nullopt},
        {"empty body", "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderServer server(json::array({reply(200, c.body, {{"Content-Type", "application/json"}})}));
        ASSERT_TRUE(server.started());
        auto result = send_chat_completion(provider("openai", server.base_url()), "k", "m", "u", std::nullopt,
                                           std::nullopt);
        // The result has to be the expected kind before value() or error() is read below.
        ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? "ok" : result.error());
        if (c.ok)
            EXPECT_EQ(result.value(), c.content);
        else
            EXPECT_THAT(result.error(), StartsWith("Failed to parse API response: "));
    }
}

TEST(ChatCompletion, ErrorStatusCarriesPhraseAndBody) {
    struct Case {
        nlohmann::json reply;
        std::string error;
    };
    const std::string body429 = R"({"error":{"message":"Rate limit reached","type":"requests"}})";
    // The body follows the status as it came, with its white space, and an empty one leaves just
    // the colon and the space. In the last two cases byte E9 is an accented letter under
    // ISO-8859-1; without a charset the text is read as UTF-8, where a lone E9 is invalid and
    // becomes U+FFFD.
    const std::vector<Case> cases = {
        {reply(429, body429, {{"Content-Type", "application/json"}}),
         "API request failed with status 429 Too Many Requests: " + body429},
        {reply(500, ""), "API request failed with status 500 Internal Server Error: "},
        {reply(401, "  spaced\n"), "API request failed with status 401 Unauthorized:   spaced\n"},
        {reply(599, "odd"), "API request failed with status 599 <unknown status code>: odd"},
        // A redirect is not followed: the key would travel to wherever it points.
        {reply(302, "", {{"Location", "/elsewhere"}}), "API request failed with status 302 Found: "},
        // The body is read in the charset its type names.
        {{{"status", 400}, {"body_hex", "6361 66e9"}, {"headers", json::array({json::array({"Content-Type", "text/plain; charset=ISO-8859-1"})})}},
         "API request failed with status 400 Bad Request: caf\xC3\xA9"},
        {{{"status", 400}, {"body_hex", "6361 66e9"}, {"headers", json::array({json::array({"Content-Type", "text/plain"})})}},
         "API request failed with status 400 Bad Request: caf\xEF\xBF\xBD"},
    };
    // Takes a copy, since the hex text is edited below and the table is const.
    for (auto c : cases) {
        if (c.reply.contains("body_hex")) {
            std::string hex = c.reply["body_hex"];
            // The space only makes the bytes easier to read in the table and must be gone before
            // the server decodes them.
            std::erase(hex, ' ');
            c.reply["body_hex"] = hex;
        }
        ProviderServer server(json::array({c.reply}));
        ASSERT_TRUE(server.started());
        auto result = send_chat_completion(provider("openai", server.base_url()), "k", "m", "u", std::nullopt,
                                           std::nullopt);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        // One request per case: for the redirect this proves that the new location was not
        // visited, and for the others that the client did not try again.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(ChatCompletion, TransportFailures) {
    ProviderServer silent(json::array({{{"action", "silent"}}}));
    ProviderServer closing(json::array({{{"action", "close"}}}));
    // The second argument makes this server speak TLS with a certificate that no authority has
    // signed.
    ProviderServer tls(json::array({reply(200, sorvi::testing::chat_body("x"))}), true);
    ASSERT_TRUE(silent.started());
    ASSERT_TRUE(closing.started());
    ASSERT_TRUE(tls.started());
    // The cases fail at different stages: no listener, no answer, a connection closed early, a
    // refused certificate, and addresses that are not http at all. The caller sees the same
    // opening words for each of them.
    const std::vector<std::string> bases = {
        "http://127.0.0.1:" + std::to_string(sorvi::testing::closed_port()) + "/v1",
        silent.base_url(),
        closing.base_url(),
        tls.base_url(),  // self-signed: refused
        "apple-intelligence://local",
        "not a url",
        "file:///etc",
    };
    for (const auto& base : bases) {
        SCOPED_TRACE(base);
        // Without the short limits, the silent server would hold this test for the client's
        // default time.
        auto result = send_chat_completion(provider("openai", base), "k", "m", "u", std::nullopt, std::nullopt, kShort);
        ASSERT_FALSE(result.ok());
        EXPECT_THAT(result.error(), StartsWith("HTTP request failed: error sending request for url ("));
    }
}

TEST(ChatCompletion, StalledBodyAfterTheStatus) {
    // The server announces 50 bytes and then stalls, so the client knows the status but never gets
    // the complete body.
    ProviderServer ok_stall(json::array({{{"status", 200}, {"action", "stall_body"}, {"headers", json::array({json::array({"Content-Length", "50"})})}}}));
    ProviderServer error_stall(json::array({{{"status", 503}, {"action", "stall_body"}, {"headers", json::array({json::array({"Content-Length", "50"})})}}}));
    ASSERT_TRUE(ok_stall.started() && error_stall.started());
    auto ok = send_chat_completion(provider("openai", ok_stall.base_url()), "k", "m", "u", std::nullopt, std::nullopt, kShort);
    ASSERT_FALSE(ok.ok());
    // Once a success status has arrived, a body that breaks off counts as an unreadable reply and
    // not as a failed request.
    EXPECT_THAT(ok.error(), StartsWith("Failed to parse API response: "));
    auto bad = send_chat_completion(provider("openai", error_stall.base_url()), "k", "m", "u", std::nullopt, std::nullopt,
                                    kShort);
    ASSERT_FALSE(bad.ok());
    // The status is still reported when the body cannot be read, with a fixed text in the place of
    // the body.
    EXPECT_EQ(bad.error(), "API request failed with status 503 Service Unavailable: Failed to read error response");
}

TEST(ChatCompletion, SlowSteadyReplySucceeds) {
    nlohmann::json slow = reply(200, sorvi::testing::chat_body("patience"));
    // The reply comes in pieces of 4 bytes with a pause between them. Slow progress is not a
    // stall, so the default limits must let it finish.
    slow["drip"] = 0.02;
    slow["chunk"] = 4;
    ProviderServer server(json::array({slow}));
    ASSERT_TRUE(server.started());
    auto result = send_chat_completion(provider("openai", server.base_url()), "k", "m", "u", std::nullopt, std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), std::optional<std::string>("patience"));
}

// A reply is read up to a limit: a huge one is refused as soon as it passes the limit, never held
// whole (the server sends 1 GiB; reading stops at 8 MiB), with or without a declared length.
TEST(ChatCompletion, RepliesAreReadUpToALimit) {
    const std::string kib(1024, 'a');
    // Builds a valid chat reply whose content is the 1 KiB block repeated kibs times, so the
    // server need not hold the whole body: 1 << 20 repeats make 1 GiB.
    auto chat_reply = [&](std::size_t kibs, bool declared_length) {
        json r = {{"status", 200},
                  {"prefix", R"({"choices":[{"message":{"content":")"},
                  {"body", kib},
                  {"repeat", kibs},
                  {"suffix", R"("}}]})"}};
        // Without a declared length the client cannot refuse in advance and has to count the bytes
        // as they come in.
        if (!declared_length) r["no_length"] = true;
        return r;
    };
    // One block less than the limit leaves room for the JSON around the content. At 8 MiB that is
    // 8192 - 1 = 8191 blocks, or 8387584 bytes, and the 1024 bytes left are more than the prefix
    // and suffix need.
    const std::size_t under_the_limit = sorvi::llm_client::kMaxChatReplyBytes / 1024 - 1;
    const struct {
        const char* name;
        json reply;
        std::optional<std::size_t> content_bytes;
    } cases[] = {
        {"1 GiB with its length", chat_reply(1 << 20, true), std::nullopt},
        {"1 GiB until the connection ends", chat_reply(1 << 20, false), std::nullopt},
        {"an error status with 1 GiB", [&] { auto r = chat_reply(1 << 20, true); r["status"] = 500; return r; }(),
         std::nullopt},
        {"just under the limit", chat_reply(under_the_limit, true), under_the_limit * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderServer server(json::array({c.reply}));
        ASSERT_TRUE(server.started());
        auto result = send_chat_completion(provider("openai", server.base_url()), "k", "m", "u", std::nullopt,
                                           std::nullopt);
        if (c.content_bytes) {
            ASSERT_TRUE(result.ok()) << result.error();
            ASSERT_TRUE(result.value().has_value());
            // Comparing the size shows that a reply this close to the limit arrives whole and is
            // not cut off.
            EXPECT_EQ(result.value()->size(), *c.content_bytes);
        } else {
            ASSERT_FALSE(result.ok());
            // The size error comes before any other result: even with status 500 there is no
            // status text.
            EXPECT_EQ(result.error(), "Response too large");
        }
    }
}

// A cancelled dictation or the program's end stops a request at once, wherever it stands: not
// yet sent, waiting for a provider that never answers, or reading a body that trickles in.
TEST(ChatCompletion, AnAbortEndsTheRequestAtOnce) {
    // A long content sent byte by byte, so that the body is still arriving when the abort comes.
    nlohmann::json trickle = reply(200, sorvi::testing::chat_body(std::string(4096, 'x')));
    trickle["drip"] = 0.05;
    trickle["chunk"] = 1;
    ProviderServer silent(json::array({{{"action", "silent"}}}));
    ProviderServer stalled(json::array(
        {{{"status", 200}, {"action", "stall_body"}, {"headers", json::array({json::array({"Content-Length", "50"})})}}}));
    ProviderServer slow(json::array({trickle}));
    ASSERT_TRUE(silent.started() && stalled.started() && slow.started());
    // Long enough that only the abort can end these requests within the test.
    const Timeouts patient{std::chrono::seconds(30), std::chrono::seconds(60)};
    for (const auto* server : {&silent, &stalled, &slow}) {
        SCOPED_TRACE(server->base_url());
        // Written by the test thread and read by the request's thread through the callback, so it
        // has to be atomic.
        std::atomic<bool> abort{false};
        // launch::async starts the request on its own thread right away. A deferred call would not
        // run before get(), and the loop below would wait in vain.
        auto pending = std::async(std::launch::async, [&] {
            return send_chat_completion(provider("openai", server->base_url()), "k", "m", "u", std::nullopt,
                                        std::nullopt, patient, [&] { return abort.load(); });
        });
        // Waits up to 2000 times 5 ms, about 10 seconds, for the server to see the request, so the
        // abort meets a request under way and not one still to be sent.
        for (int i = 0; i < 2000 && server->requests().empty(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(server->requests().size(), 1u);
        // Gives the client time to move on to waiting for the reply or reading its body, the
        // states this test is about.
        std::this_thread::sleep_for(100ms);
        abort = true;
        // get() waits for the thread to finish, so the abort must really end the request for the
        // test to move on.
        auto result = pending.get();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "HTTP request failed: Request cancelled");
    }
    // Aborted before it starts: nothing is sent.
    auto early = send_chat_completion(provider("openai", silent.base_url()), "k", "m", "u", std::nullopt, std::nullopt,
                                      patient, [] { return true; });
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error(), "HTTP request failed: Request cancelled");
    // Still the one request from the loop above, so the call that was aborted early added none.
    EXPECT_EQ(silent.requests().size(), 1u);
}

// An API key goes over plain http only to a loopback address: the address connected to decides,
// whatever the name. Elsewhere a key needs https; a request without one may go in the clear.
TEST(ChatCompletion, AKeyGoesInTheClearOnlyToALoopbackAddress) {
    ProviderServer server(json::array({reply(200, sorvi::testing::chat_body("ok"))}));
    ASSERT_TRUE(server.started());
    const std::string port = std::to_string(server.port());
    const std::string refused = std::string("HTTP request failed: ") + sorvi::llm_client::kKeyNeedsHttps;
    // The table crosses address and key. Both loopback forms accept a key over http, and the
    // remote address refuses it in any spelling of the scheme or without one. Without a key the
    // same remote address is tried and fails as an ordinary transport error.
    const struct {
        std::string base;
        std::string key;
        std::string outcome;  // "ok", the exact error, or the start of one
    } cases[] = {
        {"http://127.0.0.1:" + port + "/v1", "k", "ok"},
        {"http://localhost:" + port + "/v1", "k", "ok"},
        {"http://192.0.2.1:9/v1", "k", refused},  // a documentation address: never reached
        {"HTTP://192.0.2.1:9/v1", "k", refused},
        {"192.0.2.1:9/v1", "k", refused},  // no scheme: libcurl would speak http
        {"http://192.0.2.1:9/v1", "", "HTTP request failed: error sending request for url ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " key '" + c.key + "'");
        // The last case really tries to connect to an address that does not answer, so short
        // limits are passed here.
        auto result = send_chat_completion(provider("custom", c.base), c.key, "m", "u", std::nullopt, std::nullopt,
                                           {std::chrono::milliseconds(300), std::chrono::seconds(2)});
        if (c.outcome == "ok") {
            ASSERT_TRUE(result.ok()) << result.error();
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_THAT(result.error(), StartsWith(c.outcome));
            // A refusal has to match in full. The prefix check above is meant for the transport
            // error, whose end holds the URL and the reason.
            if (c.outcome == refused) EXPECT_EQ(result.error(), refused);
        }
    }
    // Only the two loopback cases reached the server.
    EXPECT_EQ(server.requests().size(), 2u);
}

// A distinctive key never reaches a log line or an error text, on any path, even at trace level.
TEST(ChatCompletion, KeyStaysSecret) {
    // A key and a password that occur nowhere else, so a plain search for them finds a leak
    // without false hits.
    const std::string key = "sk-SECRET-4f9a1c";
    const std::string password = "pw-HIDDEN-77";
    sorvi::testing::LogCapture logs;
    // This server and the next repeat the key in their replies, so it could come back through the
    // error text even if the client never wrote it there itself.
    ProviderServer echo(json::array({reply(401, R"({"error":"bad key sk-SECRET-4f9a1c"})")}));
    ProviderServer ok(json::array({reply(200, "garbage sk-SECRET-4f9a1c")}));
    ProviderServer silent(json::array({{{"action", "silent"}}}));
    ASSERT_TRUE(echo.started() && ok.started() && silent.started());
    // Puts a password into the address itself, since URLs appear in both log lines and transport
    // errors.
    auto with_userinfo = [&](const ProviderServer& s) {
        return "http://user:" + password + "@127.0.0.1:" + std::to_string(s.port()) + "/v1";
    };
    std::vector<std::string> errors;
    // Both ways of sending a key are run through a rejected key, an unreadable reply, a timeout
    // and a closed port.
    for (const auto& id : {"openai", "anthropic"}) {
        for (const auto& base : {with_userinfo(echo), with_userinfo(ok), with_userinfo(silent), echo.base_url(),
                                 "http://user:" + password + "@127.0.0.1:" + std::to_string(sorvi::testing::closed_port())}) {
            auto result = send_chat_completion(provider(id, base), key, "m", "u", std::nullopt, std::nullopt, kShort);
            ASSERT_FALSE(result.ok());
            errors.push_back(result.error());
        }
    }
    // The first entry is openai against the echoing server. The key is masked while the rest of
    // the provider's message stays readable.
    EXPECT_THAT(errors[0], HasSubstr("bad key ***"));
    for (const auto& e : errors) {
        EXPECT_THAT(e, Not(HasSubstr(key)));
        EXPECT_THAT(e, Not(HasSubstr(password)));
    }
    // Proves that the log was captured at all; with no records the loop below would pass without
    // checking anything.
    ASSERT_TRUE(logs.contains("Sending chat completion request to: http://***@127.0.0.1:"));
    for (const auto& record : logs.records()) {
        EXPECT_THAT(record.message, Not(HasSubstr(key)));
        EXPECT_THAT(record.message, Not(HasSubstr(password)));
    }
}

TEST(ChatCompletion, RedactionHelpers) {
    using sorvi::llm_client::redact_url_userinfo;
    // User name and password are replaced together, since either may be a secret; the scheme and
    // the host stay readable.
    EXPECT_EQ(redact_url_userinfo("https://u:p@host/v1"), "https://***@host/v1");
    // The helper works on running text too: it finds each URL in a sentence and leaves the words
    // between them alone.
    EXPECT_EQ(redact_url_userinfo("see (http://a@b:1/x) and https://c:d@e"), "see (http://***@b:1/x) and https://***@e");
    // An @ after the host part belongs to the query and is no login, so this URL must come back
    // unchanged.
    EXPECT_EQ(redact_url_userinfo("https://host/v1?q=a@b"), "https://host/v1?q=a@b");
    // All trailing slashes of the base are removed before the path, which brings its own, is
    // added.
    EXPECT_EQ(sorvi::llm_client::endpoint_url("http://h/v1///", "/models"), "http://h/v1/models");
}

}  // namespace

#pragma once
// The one way the program talks to a language-model provider: an HTTP client that carries the
// program's identification and the provider's authentication on every request, and the
// OpenAI-compatible chat completion. Log target: sorvi_app_lib::llm_client.
//
// Requests block the calling thread for at most the total time-out, and end at once when their
// abort check holds (a cancelled dictation, the program's end); callers run them on a thread
// that may block (never the GTK main thread or the short-task pool). Every call builds a fresh
// client and makes exactly one attempt: no retry, no redirect, no connection reuse.
//
// A reply body is read up to a limit only ("Response too large" beyond it), and a request that
// carries an API key goes over plain http only to a loopback address (the address connected
// to, whatever name led there); elsewhere the key needs https.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "settings/types.hpp"

namespace sorvi::llm_client {

inline constexpr std::string_view kLogTarget = "sorvi_app_lib::llm_client";
// The project's public web address, sent as Referer and inside the User-Agent.
inline constexpr std::string_view kProjectUrl = "https://zarn.com/sorvi";

// A provider that never answers must not hold a dictation forever: the connection and the whole
// exchange are bounded. Tests shorten them.
struct Timeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    std::chrono::milliseconds total{std::chrono::minutes(10)};
};

// Polled while a request runs; true ends it at once with kRequestCancelled.
using AbortCheck = std::function<bool()>;

// The most a reply body may hold: a chat reply becomes text that is pasted and saved, a model
// list a list on the page.
inline constexpr std::size_t kMaxChatReplyBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxModelListBytes = std::size_t{1} << 20;

inline constexpr const char* kResponseTooLarge = "Response too large";
inline constexpr const char* kRequestCancelled = "Request cancelled";
inline constexpr const char* kKeyNeedsHttps =
    "An API key is sent over plain http only to a loopback address; use https for this provider";

struct Header {
    std::string name;
    std::string value;
};

struct HttpReply {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
    std::string body;  // raw bytes
    // Set when the status arrived but the body could not be read whole: the cause, masked.
    std::optional<std::string> body_error;
    // The body grew past the request's limit; reading stopped there.
    bool too_large = false;
};

enum class Method { Get, Post };

// The configured client of one provider (the result of `create_client`).
class HttpClient {
public:
    HttpClient(std::vector<Header> headers, std::vector<std::string> secrets, Timeouts timeouts,
               AbortCheck abort = {})
        : headers_(std::move(headers)), secrets_(std::move(secrets)), timeouts_(timeouts), abort_(std::move(abort)) {}

    // The default headers in sending order (after the transport's own "Accept: */*").
    const std::vector<Header>& default_headers() const { return headers_; }
    const Timeouts& timeouts() const { return timeouts_; }

    // One request, its body read up to `max_body` bytes. An error is kRequestCancelled when the
    // abort check ended it, kKeyNeedsHttps when a key would have gone in the clear to another
    // host, or else the transport's description of why no reply (no status) arrived,
    // "error sending request for url (<address>): <cause>", with secrets masked.
    Result<HttpReply> send(Method method, const std::string& url, const std::string& body,
                           std::size_t max_body) const;

    // `text` with the key and any "user:password@" of a URL masked.
    std::string redact(std::string text) const;

private:
    std::vector<Header> headers_;
    std::vector<std::string> secrets_;
    Timeouts timeouts_;
    AbortCheck abort_;
};

Result<HttpClient> create_client(const settings::PostProcessProvider& provider, const std::string& api_key,
                                 Timeouts timeouts = {}, AbortCheck abort = {});

// POST <base_url without trailing "/">/chat/completions. The first choice's content (absent when
// there is no choice or no content), or "Invalid ... header value: ...", "Failed to build HTTP
// client: ...", "HTTP request failed: ...", "API request failed with status ...: ...",
// "Failed to parse API response: ..." or "Response too large" (over kMaxChatReplyBytes).
Result<std::optional<std::string>> send_chat_completion(const settings::PostProcessProvider& provider,
                                                        const std::string& api_key, const std::string& model,
                                                        const std::string& user_content,
                                                        const std::optional<std::string>& system_prompt,
                                                        const std::optional<nlohmann::ordered_json>& json_schema,
                                                        Timeouts timeouts = {}, AbortCheck abort = {});

// ---- pieces shared with the model list

// The base URL without any trailing "/", followed by `path`.
std::string endpoint_url(std::string_view base_url, std::string_view path);
// "user:password@" (any user information) of a URL replaced by "***@".
std::string redact_url_userinfo(std::string text);
// The body decoded by the charset of `content_type` (UTF-8 when none or unknown), ill-formed
// sequences replaced by U+FFFD.
std::string decode_body_text(const std::string& body, const std::optional<std::string>& content_type);
// True when every byte is a tab or at least 32 and not 127.
bool is_valid_header_value(std::string_view value);
// Whether `url` is plain http (anything but https: a URL without a scheme goes out as http).
bool is_plain_http(std::string_view url);

}  // namespace sorvi::llm_client

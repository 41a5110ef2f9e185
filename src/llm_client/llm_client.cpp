/*
 * Sends one authenticated HTTP request to a provider through libcurl and turns the reply into chat
 * text or an error. A chat call builds the JSON request, gets headers and secrets from
 * `create_client`, and lets `HttpClient::send` run the transfer. During it `perform` drives
 * libcurl, whose callbacks fill one `Exchange`; its flags later tell a refused peer or an
 * oversized body from other transport failures. Error texts that may quote the URL or the reply go
 * through `redact`, which depends on the secrets stored when the client was built.
 */
#include "llm_client/llm_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "format/utf8.hpp"
#include "http/reason_phrase.hpp"
#include "log/log.hpp"
#include "net/loopback.hpp"

namespace sorvi::llm_client {
namespace {

constexpr std::string_view kMask = "***";
constexpr const char* kHeaderValueError = "failed to parse header value";

void global_init() {
    // libcurl's global set-up is not thread-safe; do it once before the first handle.
    static std::once_flag once;
    // Concurrent first callers wait here until the set-up has finished, so `send` can create its
    // handle right afterwards.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
// Frees the whole chain from its head, so the owner must hold the first node and no other pointer
// may free a node.
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// How long the request waits on its sockets before it looks at the abort check again.
constexpr int kAbortPollMs = 50;

// The easy handle must already be removed when this runs; `Detach` in `perform` sees to that.
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The state of one request, handed to the callbacks as their user pointer. `send` sets the limit
// and the loopback rule before the transfer; the callbacks write the rest. No lock is needed,
// since libcurl calls them on the thread that drives the transfer.
struct Exchange {
    std::string body;
    std::optional<std::string> content_type;
    std::size_t max_body = 0;
    bool too_large = false;
    // A key goes along in the clear: only a loopback peer may receive it.
    bool loopback_only = false;
    // Set when at least one address was refused. That alone is not a failure: another address of
    // the same host may still have connected.
    bool refused_peer = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    // The subtraction cannot wrap, because the body never grows past `max_body`. With a limit of
    // 10 and 8 bytes held, a chunk of 2 fits, while a chunk of 3 is dropped whole and sets the
    // flag.
    if (bytes > exchange->max_body - exchange->body.size()) {
        exchange->too_large = true;
        return 0;  // ends the transfer: never more than the limit in memory
    }
    exchange->body.append(data, bytes);
    return bytes;
}

// Decides on the address libcurl is about to connect to, after name resolution, so neither a
// name like "127.example" nor one that resolves elsewhere gets a key in the clear.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* exchange = static_cast<Exchange*>(user);
    if (exchange->loopback_only && !net::is_loopback_address(address->addr)) {
        exchange->refused_peer = true;
        // libcurl counts this address as failed and goes on to the next one, which comes through
        // here again. When none is left the transfer ends with CURLE_COULDNT_CONNECT, which `send`
        // looks for.
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

// Runs the transfer on a multi handle, so the abort check is looked at every kAbortPollMs
// however quiet the peer is. The transfer's result, or none when the check ended it.
std::optional<CURLcode> perform(CURL* h, const AbortCheck& abort, std::string& failure) {
    // A request that is already cancelled opens no connection. The check may be empty, and calling
    // an empty std::function throws, hence the test before the call.
    if (abort && abort()) return std::nullopt;
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) {
        // `failure` carries causes that libcurl's error buffer does not know. `send` prefers it
        // over the buffer, so the code returned beside it only has to differ from CURLE_OK.
        failure = "cannot create a transfer";
        return CURLE_FAILED_INIT;
    }
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
        failure = "cannot start the transfer";
        return CURLE_FAILED_INIT;
    }
    // Declared after `multi` and so destroyed before it: on every return, also in mid-transfer,
    // the easy handle leaves the multi handle before that is cleaned up.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), h};

    for (;;) {
        int running = 0;
        CURLMcode step = curl_multi_perform(multi.get(), &running);
        // Zero running transfers means it ended, well or badly; which of the two is in the message
        // queue read below the loop.
        if (step == CURLM_OK && running == 0) break;
        // Sleeps until a socket is ready or the time is up, so a silent peer costs about 20 rounds
        // a second. A poll error falls into the same check as an error of the step before.
        if (step == CURLM_OK) step = curl_multi_poll(multi.get(), nullptr, 0, kAbortPollMs, nullptr);
        if (step != CURLM_OK) {
            failure = curl_multi_strerror(step);
            return CURLE_RECV_ERROR;
        }
        if (abort && abort()) return std::nullopt;
    }
    // The messages belong to the multi handle, so the result is copied out before `multi` is
    // destroyed.
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == h) return message->data.result;
    failure = "the transfer ended without a result";
    return CURLE_RECV_ERROR;
}

// Returns a copy, empty for a text of blanks only. The casts matter: std::isspace is undefined for
// a negative char, which a byte above 127 can be.
std::string trim_ascii(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// Works byte by byte and is meant for protocol names. The unsigned parameter keeps bytes above 127
// within the range std::tolower accepts.
std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    const std::string_view line(data, size * count);
    auto* exchange = static_cast<Exchange*>(user);
    if (line.starts_with("HTTP/")) {
        exchange->content_type.reset();  // a new response begins (an interim one came before)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        // The line still ends in CR LF, which the trim removes: "Content-Type: text/html\r\n" is
        // stored as "text/html". If the header is repeated, the last one stays.
        if (lowercase(line.substr(0, colon)) == "content-type") exchange->content_type = trim_ascii(line.substr(colon + 1));
    }
    // Any other count would make libcurl end the transfer, so lines of no interest are accepted
    // too.
    return size * count;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty text is found at every position, so the loop would insert the replacement without
    // end.
    if (what.empty()) return;
    // The search resumes behind the inserted text, so a replacement that itself contains `what` is
    // not replaced again.
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}

// Walks the parameters behind each ';' and returns the first charset that is not empty, in its
// original case. `text/html; a=1; Charset="ISO-8859-1"` gives ISO-8859-1. Parameters without '='
// are passed over.
std::optional<std::string> charset_of(const std::string& content_type) {
    std::string_view rest(content_type);
    for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
        rest.remove_prefix(semi + 1);
        const auto end = rest.find(';');
        std::string param = trim_ascii(rest.substr(0, end));
        const auto eq = param.find('=');
        if (eq == std::string::npos) continue;
        if (lowercase(trim_ascii(std::string_view(param).substr(0, eq))) != "charset") continue;
        std::string value = trim_ascii(std::string_view(param).substr(eq + 1));
        // The length test keeps a single quote character from counting as both the opening and the
        // closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

// What a chat-completion reply must look like: an object with a "choices" list whose every
// element has an object "message" whose "content" is missing, null or a text.
Result<std::optional<std::string>> read_choice(const std::string& body) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        // The parser's message can quote part of the reply, so the caller masks it before passing
        // it on.
        return err(std::string("error decoding response body: ") + e.what());
    }
    auto fail = [](std::string_view why) { return err("error decoding response body: " + std::string(why)); };
    if (!value.is_object()) return fail("expected an object");
    const auto choices = value.find("choices");
    if (choices == value.end()) return fail("missing field `choices`");
    if (!choices->is_array()) return fail("invalid type for `choices`, expected a sequence");
    // All choices are checked although only the first is used: a malformed second one makes the
    // whole reply an error.
    for (const auto& choice : *choices) {
        if (!choice.is_object()) return fail("invalid type for a choice, expected an object");
        const auto message = choice.find("message");
        if (message == choice.end()) return fail("missing field `message`");
        if (!message->is_object()) return fail("invalid type for `message`, expected an object");
        const auto content = message->find("content");
        if (content != message->end() && !content->is_null() && !content->is_string())
            return fail("invalid type for `content`, expected a string");
    }
    // An empty list is a valid answer without text, not an error.
    if (choices->empty()) return std::optional<std::string>();
    // The loop above has proved that the first choice is an object with an object "message", so
    // this indexing adds no member.
    const auto& message = (*choices)[0]["message"];
    const auto content = message.find("content");
    // Missing and null content both count as absent, while an empty string is returned as a text
    // that is present.
    if (content == message.end() || content->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(content->get<std::string>());
}

}  // namespace

bool is_plain_http(std::string_view url) {
    constexpr std::string_view kHttps = "https://";
    while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) url.remove_prefix(1);
    return !(url.size() >= kHttps.size() && lowercase(url.substr(0, kHttps.size())) == kHttps);
}

bool is_valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        // Refuses CR and LF, which would start another header line, and NUL, which would cut the
        // line short at `c_str()`. Bytes from 128 up pass, so UTF-8 text is accepted.
        return b == '\t' || (b >= 32 && b != 127);
    });
}

std::string endpoint_url(std::string_view base_url, std::string_view path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url) + std::string(path);
}

std::string redact_url_userinfo(std::string text) {
    // Every "scheme://user@host" in the text: the user information is what lies between "://"
    // and the last '@' before the end of the authority.
    for (std::size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos + 3)) {
        const std::size_t start = pos + 3;
        std::size_t end = start;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
               !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != ')')
            ++end;
        const std::size_t at = std::string_view(text).substr(start, end - start).rfind('@');
        if (at == std::string_view::npos) continue;
        text.replace(start, at, kMask);
    }
    return text;
}

std::string decode_body_text(const std::string& body, const std::optional<std::string>& content_type) {
    const auto charset = content_type ? charset_of(*content_type) : std::nullopt;
    if (charset) {
        const std::string name = lowercase(*charset);
        // UTF-8 skips the converter and takes the lossy path at the end, as does a body without a
        // charset.
        if (name != "utf-8" && name != "utf8") {
            // The length must fit 32 bits; the replies decoded here hold at most 8 MiB. A charset
            // that ICU cannot open leaves the string bogus, and the body is then read as UTF-8.
            icu::UnicodeString text(body.data(), static_cast<std::int32_t>(body.size()), charset->c_str());
            if (!text.isBogus()) {
                std::string out;
                text.toUTF8String(out);
                return out;
            }
        }
    }
    return format::utf8_lossy(body);
}

std::string HttpClient::redact(std::string text) const {
    for (const auto& secret : secrets_) replace_all(text, secret, kMask);
    return redact_url_userinfo(std::move(text));
}

// A reply with an HTTP error status is still a success here, and the caller judges the status.
// Once a final status has arrived, a broken transfer is reported in `body_error` beside the bytes
// read so far; cancelling discards everything.
Result<HttpReply> HttpClient::send(Method method, const std::string& url, const std::string& body,
                                   std::size_t max_body) const {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return err(redact("error sending request for url (" + url + "): cannot create a transfer"));
    CURL* h = handle.get();

    std::unique_ptr<curl_slist, SlistDeleter> list;
    // Appending returns the head of the list, which after the first line is the head already
    // owned. It is released before the reset, which would otherwise free the list it is about to
    // keep. On a null result the old list stays owned.
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next) {
            list.release();
            list.reset(next);
        }
    };
    for (const auto& header : headers_) add(header.name + ": " + header.value);
    add("Expect:");  // send the body at once, without waiting for "100 Continue"

    Exchange exchange;
    exchange.max_body = max_body;
    // A request without a key may go to any host over http; the restriction starts with the first
    // secret.
    exchange.loopback_only = !secrets_.empty() && is_plain_http(url);
    char error_buffer[CURL_ERROR_SIZE] = {};
    // libcurl copies the URL, but keeps bare pointers to the header list, the error buffer, the
    // exchange and the POST body, so these must live until `perform` returns.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Other schemes libcurl may know, such as "file", are refused even if the base URL names one.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect would carry the key elsewhere
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name. Without both checks, https
    // would not show that the key reaches the intended host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
    // Covers the whole exchange including the connection phase. Zero would mean no limit at all.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &exchange);
    // Through a proxy the peer would be the proxy, not the host the key is meant for.
    if (exchange.loopback_only) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (method == Method::Post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The explicit size lets the body hold NUL bytes; without it libcurl would measure the
        // text with strlen.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    std::string failure;
    const auto performed = perform(h, abort_, failure);
    if (!performed) return err(std::string(kRequestCancelled));
    const CURLcode rc = *performed;
    // Both conditions are needed: after one refused address another may have connected, and a
    // later failure then has a different cause.
    if (exchange.refused_peer && rc == CURLE_COULDNT_CONNECT) return err(std::string(kKeyNeedsHttps));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    HttpReply reply{static_cast<std::uint16_t>(status), std::move(exchange.content_type), std::move(exchange.body), {},
                    exchange.too_large};
    // A body over the limit also arrives here, since `on_body` ended the transfer. Such a reply
    // has both `too_large` and `body_error` set, so callers test `too_large` first.
    if (rc != CURLE_OK) {
        std::string cause = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(rc);
        if (!failure.empty()) cause = failure;
        // Below 200 there was no answer at all (0) or only an interim one such as 100. A time-out
        // then is an error, whereas a time-out halfway through a 200 reply sets `body_error`.
        if (status < 200) return err(redact("error sending request for url (" + url + "): " + cause));
        reply.body_error = redact("error reading response body: " + cause);
    }
    return reply;
}

Result<HttpClient> create_client(const settings::PostProcessProvider& provider, const std::string& api_key,
                                 Timeouts timeouts, AbortCheck abort) {
    std::vector<Header> headers = {
        {"Content-Type", "application/json"},
        {"Referer", std::string(kProjectUrl)},
        {"User-Agent", "Sorvi/1.0 (+" + std::string(kProjectUrl) + ")"},
        {"X-Title", "Sorvi"},
    };
    std::vector<std::string> secrets;
    // Without a key there is neither an authentication header nor a secret, so `send` does not
    // limit the peer.
    if (!api_key.empty()) {
        if (provider.id == "anthropic") {
            // Checked before the header is built; the error names the problem without quoting the
            // key.
            if (!is_valid_header_value(api_key))
                return err(std::string("Invalid API key header value: ") + kHeaderValueError);
            headers.push_back({"x-api-key", api_key});
            headers.push_back({"anthropic-version", "2023-06-01"});
        } else {
            const std::string bearer = "Bearer " + api_key;
            if (!is_valid_header_value(bearer))
                return err(std::string("Invalid authorization header value: ") + kHeaderValueError);
            headers.push_back({"Authorization", bearer});
        }
        // Registering the key does two things: `redact` masks it, and `send` holds plain http to
        // loopback addresses.
        secrets.push_back(api_key);
        // A provider may echo the key without the blanks around it.
        const std::string trimmed = trim_ascii(api_key);
        // For the key " k1 " the list holds " k1 " and then "k1"; the longer form comes first so
        // that it is masked as a whole.
        if (!trimmed.empty() && trimmed != api_key) secrets.push_back(trimmed);
    }
    return HttpClient(std::move(headers), std::move(secrets), timeouts, std::move(abort));
}

Result<std::optional<std::string>> send_chat_completion(const settings::PostProcessProvider& provider,
                                                        const std::string& api_key, const std::string& model,
                                                        const std::string& user_content,
                                                        const std::optional<std::string>& system_prompt,
                                                        const std::optional<nlohmann::ordered_json>& json_schema,
                                                        Timeouts timeouts, AbortCheck abort) {
    const std::string url = endpoint_url(provider.base_url, "/chat/completions");
    log::debug(kLogTarget, "Sending chat completion request to: {}", redact_url_userinfo(url));

    auto client = create_client(provider, api_key, timeouts, std::move(abort));
    if (!client) return err(std::move(client.error()));

    // The ordered type writes members in the order they were added and also keeps the property
    // order of the caller's schema.
    nlohmann::ordered_json request;
    request["model"] = model;
    request["messages"] = nlohmann::ordered_json::array();
    if (system_prompt) request["messages"].push_back({{"role", "system"}, {"content", *system_prompt}});
    request["messages"].push_back({{"role", "user"}, {"content", user_content}});
    if (json_schema) {
        nlohmann::ordered_json schema;
        schema["name"] = "transcription_output";
        schema["strict"] = true;
        schema["schema"] = *json_schema;
        request["response_format"] = {{"type", "json_schema"}, {"json_schema", std::move(schema)}};
    }
    // Writes compact JSON and turns ill-formed UTF-8 in the prompt or text into U+FFFD; the
    // default handler would throw instead.
    const std::string body = request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

    auto reply = client->send(Method::Post, url, body, kMaxChatReplyBytes);
    if (!reply) return err("HTTP request failed: " + reply.error());
    if (reply->too_large) return err(std::string(kResponseTooLarge));
    // Redirects end up here too, because `send` does not follow them: a 302 is reported as a
    // failed request.
    if (reply->status < 200 || reply->status > 299) {
        const std::string text = reply->body_error ? std::string("Failed to read error response")
                                                   : client->redact(decode_body_text(reply->body, reply->content_type));
        return err("API request failed with status " + http::status_text(reply->status) + ": " + text);
    }
    // The status was fine but the body broke off, so it is not parsed even if the part received
    // looks complete. `send` has already masked the cause.
    if (reply->body_error) return err("Failed to parse API response: " + *reply->body_error);
    auto content = read_choice(reply->body);
    if (!content) return err("Failed to parse API response: " + client->redact(content.error()));
    return content;
}

}  // namespace sorvi::llm_client

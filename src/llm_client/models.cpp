/*
 * Looks up a provider and its key in the settings, asks its "/models" address once through the
 * shared client, and reduces the JSON reply to a list of names. Problems with the provider, key,
 * transport, status or JSON syntax become errors, whereas a well-formed reply of an unexpected
 * shape gives an empty list. The command variant adds the current settings and ends the request
 * when the program shuts down.
 */
#include "llm_client/models.hpp"

#include <algorithm>

#include "audio_toolkit/text/unicode.hpp"
#include "http/reason_phrase.hpp"
#include "log/log.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::llm_client {

// Keeps the reply's order and any duplicates, and skips unusable elements instead of failing.
// {"data":[{"id":"a"},{"id":5,"name":"b"},{}]} gives "a" and "b": an "id" that is not a text falls
// back to "name".
std::vector<std::string> extract_model_names(const nlohmann::json& reply) {
    std::vector<std::string> names;
    if (reply.is_object()) {
        const auto data = reply.find("data");
        if (data == reply.end() || !data->is_array()) return names;
        for (const auto& element : *data) {
            if (!element.is_object()) continue;
            const auto id = element.find("id");
            if (id != element.end() && id->is_string()) {
                names.push_back(id->get<std::string>());
                continue;
            }
            const auto name = element.find("name");
            if (name != element.end() && name->is_string()) names.push_back(name->get<std::string>());
        }
    } else if (reply.is_array()) {
        for (const auto& element : reply)
            if (element.is_string()) names.push_back(element.get<std::string>());
    }
    return names;
}

Result<std::vector<std::string>> fetch_models(const settings::AppSettings& settings, const std::string& provider_id,
                                              Timeouts timeouts, AbortCheck abort) {
    const auto& providers = settings.post_process_providers;
    const auto provider = std::find_if(providers.begin(), providers.end(),
                                       [&](const settings::PostProcessProvider& p) { return p.id == provider_id; });
    if (provider == providers.end()) return err("Provider '" + provider_id + "' not found");
    // Answered before the key is looked up, so this provider needs neither a key nor a request.
    if (provider->id == "apple_intelligence") return std::vector<std::string>{"Apple Intelligence"};

    const auto key_entry = settings.post_process_api_keys.find(provider_id);
    const std::string api_key = key_entry == settings.post_process_api_keys.end() ? "" : key_entry->second;
    // A key of blanks only counts as missing. The trimmed text serves this test alone; the client
    // gets the key as stored.
    if (audio_toolkit::unicode::trim_whitespace(api_key).empty() && provider->id != "custom")
        return err("API key is required for " + provider->label + ". Please add an API key to list available models.");

    const std::string url = endpoint_url(provider->base_url, "/models");
    log::debug(kLogTarget, "Fetching models from: {}", redact_url_userinfo(url));

    auto client = create_client(*provider, api_key, timeouts, std::move(abort));
    if (!client) return err(std::move(client.error()));
    auto reply = client->send(Method::Get, url, {}, kMaxModelListBytes);
    if (!reply) return err("Failed to fetch models: " + reply.error());
    // Must come before the `body_error` test, because an oversized body sets that as well and
    // would be reported as a parse failure.
    if (reply->too_large) return err(std::string(kResponseTooLarge));
    if (reply->status < 200 || reply->status > 299) {
        const std::string text = reply->body_error ? std::string("Unknown error")
                                                   : client->redact(decode_body_text(reply->body, reply->content_type));
        return err("Model list request failed (" + http::status_text(reply->status) + "): " + text);
    }
    if (reply->body_error) return err("Failed to parse response: " + *reply->body_error);
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(reply->body);
    } catch (const nlohmann::json::exception& e) {
        // The parser's message can quote the reply, which may echo the key, so it is masked.
        return err("Failed to parse response: " + client->redact(std::string("error decoding response body: ") + e.what()));
    }
    return extract_model_names(value);
}

// The request runs on the calling thread and is over when this returns, so the abort check may
// hold `app` by reference.
Result<std::vector<std::string>> fetch_post_process_models(shell::AppHandle& app, std::string provider_id) {
    // The program's end does not wait for a provider that takes its time.
    return fetch_models(settings::get_settings(app), provider_id, {}, [&app] { return app.shutting_down(); });
}

}  // namespace sorvi::llm_client

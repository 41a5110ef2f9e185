/*
 * Turns a transcript into a language model's cleaned version, working only from the settings
 * passed in. post_process_transcription resolves provider, model and prompt in that order and
 * gives up at the first one missing. A provider with structured output gets the prompt as system
 * text and the transcript as user text; if that request fails without an abort, a second, plain
 * request carries both in one message. The on-device model takes its own branch and has no second
 * attempt. The text filters are free of state and work on UTF-8 bytes.
 */
#include "actions/llm_post_process.hpp"

#include <algorithm>
#include <charconv>

#include "audio_toolkit/text/unicode.hpp"
#include "log/log.hpp"

namespace sorvi::actions {
namespace {

constexpr std::string_view kTarget = "sorvi_app_lib::actions";
constexpr std::string_view kPlaceholder = "${output}";

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
    std::string out;
    std::size_t pos = 0;
    // The search goes on after each hit in the source, so inserted text is not scanned again: a
    // transcript that itself contains "${output}" stays literal. `what` must not be empty, as an
    // empty match would never advance.
    for (std::size_t hit = text.find(what); hit != std::string_view::npos; hit = text.find(what, pos)) {
        out.append(text.substr(pos, hit - pos));
        out.append(with);
        pos = hit + what.size();
    }
    out.append(text.substr(pos));
    return out;
}

bool is_blank(std::string_view text) { return audio_toolkit::unicode::trim_whitespace(text).empty(); }

bool aborted(const PostProcessOptions& options) { return options.abort && options.abort(); }

// The model text read as a signed 32-bit decimal; 0 when it is not one.
std::int32_t token_limit(std::string_view model) {
    std::string_view text = audio_toolkit::unicode::trim_whitespace(model);
    // from_chars accepts a minus but no plus, so one leading plus is dropped: "+12" gives 12. In
    // "+-5" the plus stays and makes the parse fail, giving 0 rather than -5.
    if (text.starts_with('+') && !(text.size() > 1 && text[1] == '-')) text.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number, so "12k" gives 0, as does 3000000000, which does not fit
    // 32 bits.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

std::optional<std::string> apple_post_process(const PostProcessOptions& options, const std::string& model,
                                              const std::string& system_text, const std::string& user_text) {
    // Asked on each call and before any generation; every value other than 1 counts as
    // unavailable.
    if (options.apple.is_apple_intelligence_available() != 1) {
        log::debug(kTarget, "Apple Intelligence selected but not currently available on this device");
        return std::nullopt;
    }
    auto reply = apple_intelligence::process_text_with_apple_llm(options.apple, system_text, user_text,
                                                                 token_limit(model));
    if (!reply) {
        log::error(kTarget, "Apple Intelligence post-processing failed: {}", reply.error());
        return std::nullopt;
    }
    if (is_blank(*reply)) {
        log::debug(kTarget, "Apple Intelligence returned an empty response");
        return std::nullopt;
    }
    std::string cleaned = remove_invisible_chars(*reply);
    log::debug(kTarget, "Apple Intelligence post-processing succeeded. Output length: {} chars", cleaned.size());
    return cleaned;
}

}  // namespace

nlohmann::ordered_json transcription_output_schema() {
    nlohmann::ordered_json schema;
    schema["type"] = "object";
    schema["properties"]["transcription"]["type"] = "string";
    schema["properties"]["transcription"]["description"] = "The cleaned and processed transcription text";
    // array() makes the single name a JSON list, as "required" needs.
    schema["required"] = nlohmann::ordered_json::array({"transcription"});
    schema["additionalProperties"] = false;
    return schema;
}

std::string strip_output_placeholder(std::string_view prompt) {
    const std::string removed = replace_all(prompt, kPlaceholder, "");
    return std::string(audio_toolkit::unicode::trim_whitespace(removed));
}

std::string remove_invisible_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // compare() shortens its range at the end of the text, so a cut-off sequence simply differs,
    // but text[i + 2] needs its own bounds check. An em dash, E2 80 94, shares the first two bytes
    // and is copied through.
    for (std::size_t i = 0; i < text.size();) {
        // U+200B..U+200D are E2 80 8B..8D, U+FEFF is EF BB BF.
        if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
            (text[i + 2] == '\x8B' || text[i + 2] == '\x8C' || text[i + 2] == '\x8D')) {
            i += 3;
        } else if (text.compare(i, 3, "\xEF\xBB\xBF") == 0) {
            i += 3;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

std::string remove_control_sequences(std::string_view text) {
    constexpr unsigned char kBel = 0x07, kEsc = 0x1B, kDel = 0x7F;
    // char may be signed, and then bytes from 0x80 up would be negative and fail the range checks.
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto within = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i < text.size() && at(i) >= low && at(i) <= high;
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // Parameter and intermediate bytes, then the final byte, of a control sequence (after CSI).
    auto skip_control_sequence = [&] {
        while (within(i, 0x20, 0x3F)) ++i;
        // The final byte is optional: a byte outside the range is left for the main loop, so a
        // broken sequence does not swallow the text after it.
        if (within(i, 0x40, 0x7E)) ++i;
    };
    // A control string (OSC, DCS, SOS, PM, APC) up to its end: BEL, ESC \ or the 8-bit ST.
    auto skip_control_string = [&] {
        // Without a terminator this runs to the end, and everything after the introducer is
        // dropped.
        while (i < text.size()) {
            if (at(i) == kBel) return void(++i);
            // An ESC without a following backslash counts as part of the string and is skipped
            // like its other bytes.
            if (at(i) == kEsc && i + 1 < text.size() && text[i + 1] == '\\') return void(i += 2);
            if (text.compare(i, 2, "\xC2\x9C") == 0) return void(i += 2);
            ++i;
        }
    };
    while (i < text.size()) {
        const unsigned char byte = at(i);
        if (byte == '\t' || byte == '\n') {
            out.push_back(text[i++]);
        } else if (byte == kEsc) {
            ++i;
            if (i < text.size() && text[i] == '[') {
                ++i;
                // With ESC [31mred, "31" goes as parameters and "m" as the final byte, leaving
                // "red".
                skip_control_sequence();
            } else if (i < text.size() && std::string_view("]PX^_").find(text[i]) != std::string_view::npos) {
                ++i;
                skip_control_string();
            } else {
                // Any other escape: intermediate bytes, then one final byte.
                while (within(i, 0x20, 0x2F)) ++i;
                // ESC ( B goes whole this way: "(" is the intermediate byte and "B" the final one.
                if (within(i, 0x30, 0x7E)) ++i;
            }
        } else if (byte < 0x20 || byte == kDel) {
            // Carriage return falls here too, so CR LF becomes a lone LF.
            ++i;
        } else if (byte == 0xC2 && within(i + 1, 0x80, 0x9F)) {
            // C1 controls (U+0080..U+009F): CSI and the string introducers begin sequences too.
            const unsigned char c1 = at(i + 1);
            i += 2;
            if (c1 == 0x9B) skip_control_sequence();
            else if (c1 == 0x90 || c1 == 0x98 || c1 == 0x9D || c1 == 0x9E || c1 == 0x9F) skip_control_string();
        } else {
            // A byte from 0x80 to 0x9F without C2 before it is copied, because it can be the tail
            // of an ordinary character such as C3 80.
            out.push_back(text[i++]);
        }
    }
    return out;
}

std::optional<std::string> post_process_transcription(const settings::AppSettings& settings,
                                                      const std::string& transcription,
                                                      const PostProcessOptions& options) {
    const auto& providers = settings.post_process_providers;
    const auto provider = std::find_if(providers.begin(), providers.end(), [&](const settings::PostProcessProvider& p) {
        return p.id == settings.post_process_provider_id;
    });
    if (provider == providers.end()) {
        log::debug(kTarget, "Post-processing enabled but no provider is selected");
        return std::nullopt;
    }
    // A provider without an entry gets an empty model name, which the blank check below treats
    // like one that was never filled in.
    const auto model_entry = settings.post_process_models.find(provider->id);
    const std::string model = model_entry == settings.post_process_models.end() ? "" : model_entry->second;
    if (is_blank(model)) {
        log::debug(kTarget, "Post-processing skipped because provider '{}' has no model configured", provider->id);
        return std::nullopt;
    }
    if (!settings.post_process_selected_prompt_id) {
        log::debug(kTarget, "Post-processing skipped because no prompt is selected");
        return std::nullopt;
    }
    const std::string& prompt_id = *settings.post_process_selected_prompt_id;
    const auto& prompts = settings.post_process_prompts;
    const auto prompt_entry =
        std::find_if(prompts.begin(), prompts.end(), [&](const settings::LLMPrompt& p) { return p.id == prompt_id; });
    if (prompt_entry == prompts.end()) {
        log::debug(kTarget, "Post-processing skipped because prompt '{}' was not found", prompt_id);
        return std::nullopt;
    }
    const std::string& prompt = prompt_entry->prompt;
    if (is_blank(prompt)) {
        log::debug(kTarget, "Post-processing skipped because the selected prompt is empty");
        return std::nullopt;
    }

    log::debug(kTarget, "Starting LLM post-processing with provider '{}' (model: {})", provider->id, model);
    const auto key_entry = settings.post_process_api_keys.find(provider->id);
    // Unlike a missing model, a missing key does not end the run: the request is made with an
    // empty key.
    const std::string api_key = key_entry == settings.post_process_api_keys.end() ? "" : key_entry->second;

    if (provider->supports_structured_output) {
        log::debug(kTarget, "Using structured outputs for provider '{}'", provider->id);
        // The transcript travels as its own message here, so the placeholder has no use: "Fix:
        // ${output}" becomes "Fix:".
        const std::string system_text = strip_output_placeholder(prompt);
        // Returned directly, so a failure on the device gives nothing instead of going on to the
        // plain request.
        if (provider->id == "apple_intelligence") return apple_post_process(options, model, system_text, transcription);

        auto reply = llm_client::send_chat_completion(*provider, api_key, model, transcription, system_text,
                                                      transcription_output_schema(), options.timeouts, options.abort);
        if (reply) {
            // Two layers: the outer result says whether the request worked, the inner optional
            // whether it brought any content. A reply without content ends here and does not
            // trigger the plain request.
            if (!reply->has_value()) {
                log::error(kTarget, "LLM API response has no content");
                return std::nullopt;
            }
            const std::string& content = **reply;
            nlohmann::json value;
            try {
                value = nlohmann::json::parse(content);
            } catch (const nlohmann::json::exception& e) {
                log::error(kTarget, "Failed to parse structured output JSON: {}. Returning raw content.", e.what());
                // A model may ignore the schema and answer in plain words; that answer is still
                // used as the text.
                return remove_invisible_chars(content);
            }
            if (value.is_object()) {
                const auto member = value.find("transcription");
                if (member != value.end() && member->is_string()) {
                    std::string cleaned = remove_invisible_chars(member->get<std::string>());
                    log::debug(kTarget,
                               "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
                               provider->id, cleaned.size());
                    return cleaned;
                }
            }
            log::error(kTarget, "Structured output response missing 'transcription' field");
            // Valid JSON of another shape is returned verbatim, so {"text":"hi"} comes back with
            // its braces.
            return remove_invisible_chars(content);
        }
        // Has to come before the fallback, or a cancelled dictation would start a second request.
        if (aborted(options)) {
            log::info(kTarget, "Post-processing with provider '{}' cancelled", provider->id);
            return std::nullopt;
        }
        log::warn(kTarget, "Structured output failed for provider '{}': {}. Falling back to legacy mode.", provider->id,
                  reply.error());
    }

    // Plain form puts everything into one user message, without system text or schema: "Fix:
    // ${output}" with the transcript "helo" is sent as "Fix: helo".
    const std::string user_text = replace_all(prompt, kPlaceholder, transcription);
    log::debug(kTarget, "Processed prompt length: {} chars", user_text.size());
    auto reply = llm_client::send_chat_completion(*provider, api_key, model, user_text, std::nullopt, std::nullopt,
                                                  options.timeouts, options.abort);
    // The abort is looked at only after a failure, to log a cancel as information instead of an
    // error. A reply that did arrive is returned even if the abort has come since.
    if (!reply && aborted(options)) {
        log::info(kTarget, "Post-processing with provider '{}' cancelled", provider->id);
        return std::nullopt;
    }
    if (!reply) {
        log::error(kTarget, "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
                   provider->id, reply.error());
        return std::nullopt;
    }
    if (!reply->has_value()) {
        log::error(kTarget, "LLM API response has no content");
        return std::nullopt;
    }
    std::string cleaned = remove_invisible_chars(**reply);
    log::debug(kTarget, "LLM post-processing succeeded for provider '{}'. Output length: {} chars", provider->id,
               cleaned.size());
    return cleaned;
}

}  // namespace sorvi::actions

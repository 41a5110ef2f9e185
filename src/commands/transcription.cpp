/*
 * Turns an audio file into text and, as a separate command, sends a transcript piece by piece to a
 * language model for punctuation and paragraphs. Transcription rules out special files before
 * decoding and makes sure an engine is loaded before the samples are handed over. Formatting
 * settles provider and model before the first request, then sends the chunks one after another, so
 * one failed chunk fails the whole text. Both report their steps through emit_progress, where a
 * thrown standard exception is logged and the work goes on.
 */
#include "commands/transcription.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apple_intelligence/api.hpp"
#include "audio_toolkit/audio/audio_file.hpp"
#include "audio_toolkit/text/unicode.hpp"
#include "format/utf8.hpp"
#include "log/log.hpp"
#include "settings/settings_store.hpp"
#include "events/events.hpp"

namespace sorvi::commands {
namespace {

constexpr std::string_view kTarget = "sorvi_app_lib::commands::transcription";

void emit_progress(shell::AppHandle& app, const char* event, const std::string& payload) {
    try {
        // Compared as text, since two const char* would compare by address. Any name other than
        // the formatting event goes out as file-transcription progress.
        if (std::string_view(event) == kFormatTextProgressEvent)
            events::emit_format_text_progress(app, payload);
        else
            events::emit_file_transcription_progress(app, payload);
    } catch (const std::exception& e) {
        log::debug(kTarget, "Could not send {}: {}", event, e.what());  // progress is best effort
    }
}

// The byte offset just past the last sentence end of `text`, or npos.
std::size_t after_last_sentence_end(std::string_view text) {
    std::size_t best = std::string_view::npos;
    // The marks take one, two and three bytes in UTF-8. Searching for a whole sequence and adding
    // its full size keeps the cut from landing inside a mark.
    for (std::string_view mark : {".", "!", "?", "\xD8\x8C" /* U+060C */, "\xE3\x80\x82" /* U+3002 */}) {
        const auto at = text.rfind(mark);
        if (at == std::string_view::npos) continue;
        const std::size_t end = at + mark.size();
        // Ends are compared, so the mark furthest to the right wins whatever its place in the
        // list. In "Hi. Yes! ok" the full stop ends at 3 and the exclamation mark at 8, so the
        // result is 8.
        if (best == std::string_view::npos || end > best) best = end;
    }
    return best;
}

// Returns an owned copy, because the trimmed view points into `text`; the chunk splitter relies on
// this when it overwrites the string it has just trimmed.
std::string trimmed(std::string_view text) { return std::string(audio_toolkit::unicode::trim_whitespace(text)); }

}  // namespace

// Sent along with each chunk. A request carries no other chunk, so the rules have to make sense
// for a piece of a transcript on its own.
const std::string_view TEXT_FORMATTING_PROMPT =
    "You are a text formatting assistant. Your ONLY job is to add punctuation and organize the text into "
    "paragraphs. Rules:\n"
    "- Add appropriate punctuation (periods, commas, question marks, etc.)\n"
    "- Split the text into logical paragraphs with blank lines between them\n"
    "- Do NOT change any words, do NOT translate, do NOT summarize\n"
    "- Do NOT add or remove any content\n"
    "- Preserve the original language exactly\n"
    "- Return ONLY the formatted text, nothing else";

void to_json(nlohmann::json& out, const FileTranscriptionResult& result) {
    out = nlohmann::json{{"text", result.text}, {"file_name", result.file_name}};
}
void to_json(nlohmann::ordered_json& out, const FileTranscriptionResult& result) {
    out = nlohmann::ordered_json{{"text", result.text}, {"file_name", result.file_name}};
}

Status require_regular_file(const std::string& path) {
    // Opened without blocking and looked at through the descriptor: the check cannot wait on
    // what it refuses. A missing or unreadable file is left to the decoder's own error.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // O_NONBLOCK lets the open of a FIFO return even when nobody writes to it, and O_NOCTTY keeps
    // a terminal from becoming the controlling one.
    if (fd < 0) return {};
    struct stat info {};
    // A folder keeps the decoder's "cannot open" answer.
    const bool readable = ::fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
    ::close(fd);
    // A failed fstat is refused as well. The descriptor is already closed, so neither return leaks
    // it.
    if (!readable) return err("Not a regular file: " + format::utf8_lossy(path));
    return {};
}

std::string file_name_for_result(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // "/music/talk.wav" gives "talk.wav", while "/music/" has an empty last component and gives
    // "audio_file". Invalid UTF-8 is replaced too, because nlohmann's dump throws on it by default
    // and the name goes into the JSON reply.
    if (name.empty() || name == ".." || !format::is_valid_utf8(name)) return "audio_file";
    return name;
}

Result<FileTranscriptionResult> transcribe_audio_file(shell::AppHandle& app, std::string file_path,
                                                      std::shared_ptr<managers::TranscriptionManager> transcription_manager,
                                                      std::shared_ptr<managers::HistoryManager> history_manager) {
    log::info(kTarget, "Transcribing audio file: {}", format::utf8_lossy(file_path));
    emit_progress(app, kFileTranscriptionProgressEvent, "loading");

    // A FIFO, a device or a socket would hold a worker (and the exit) for ever once read.
    if (auto regular = require_regular_file(file_path); !regular) return err(regular.error());
    auto loaded = audio_toolkit::load_audio_file(file_path);
    if (!loaded) return err("Failed to load audio file: " + loaded.error());
    std::vector<float> samples = std::move(loaded.value());
    // A decode that succeeds with no samples ends here, before a model is loaded for nothing.
    if (samples.empty()) return err("Audio file is empty or could not be decoded");
    log::info(kTarget, "Loaded {} audio samples from file", samples.size());

    bool engine_loaded = false;
    {
        // The inner block limits how long the engine lock is held: it is released before
        // load_model and transcribe are called. Holding it longer could block them if they take
        // the same lock.
        auto slot = transcription_manager->lock_engine();
        engine_loaded = slot->has_value();
    }
    if (!engine_loaded) {
        emit_progress(app, kFileTranscriptionProgressEvent, "loading_model");
        // The settings are read only when a load is needed; an engine that is already loaded is
        // used without comparing it with selected_model.
        const auto settings = settings::get_settings(app);
        if (auto status = transcription_manager->load_model(settings.selected_model); !status)
            return err("Failed to load model: " + status.error());
    }

    emit_progress(app, kFileTranscriptionProgressEvent, "transcribing");
    // The samples are not moved here because the history still needs them afterwards.
    auto text = transcription_manager->transcribe(samples);
    if (!text) {
        log::error(kTarget, "File transcription failed: {}", text.error());
        return err("Transcription failed: " + text.error());
    }

    const std::string file_name = file_name_for_result(std::filesystem::path(file_path));
    // Last use of the samples, so they can be moved. The text is only dereferenced, as the reply
    // below still needs it.
    if (auto saved = history_manager->save_transcription(std::move(samples), *text, std::nullopt, std::nullopt); !saved)
        log::error(kTarget, "Failed to save file transcription to history: {}", saved.error());

    // Sent after the attempt to save, so the history has been dealt with when the page sees it.
    // The error returns above send no closing step; the page learns of those from the command's
    // answer.
    emit_progress(app, kFileTranscriptionProgressEvent, "done");
    log::info(kTarget, "File transcription complete: {}", file_name);
    return FileTranscriptionResult{std::move(text.value()), file_name};
}

std::vector<std::string> split_text_into_chunks(std::string_view text) {
    const auto words = audio_toolkit::unicode::split_whitespace(text);
    // Short text goes back untouched, with its line breaks and spacing. Empty text gives one empty
    // chunk, not an empty list.
    if (words.size() <= kMaxWordsPerChunk) return {std::string(text)};

    std::vector<std::string> chunks;
    std::string current;
    std::size_t count = 0;
    for (const auto word : words) {
        // The cut happens only when a further word arrives, so exactly 3000 collected words are
        // not split early. With 3001 words and the last sentence end after word 2990, the first
        // chunk gets 2990 words, 10 are carried over, and the last word makes the second chunk 11.
        if (count >= kMaxWordsPerChunk) {
            const std::size_t cut = after_last_sentence_end(current);
            if (cut != std::string_view::npos) {
                chunks.push_back(trimmed(std::string_view(current).substr(0, cut)));
                // The right-hand side is a new string before the assignment starts, so the view
                // into `current` is not read while being overwritten.
                current = trimmed(std::string_view(current).substr(cut));
                // The carried-over words count towards the next chunk; a cut at the very end
                // leaves nothing and the count is 0.
                count = audio_toolkit::unicode::split_whitespace(current).size();
            } else {
                // Without a sentence end the collected words are closed as one chunk, since
                // waiting for a mark would let it grow past the limit.
                chunks.push_back(trimmed(current));
                current.clear();
                count = 0;
            }
        }
        // Words are rejoined by one space, so the line breaks of a long transcript do not reach
        // the model.
        if (!current.empty()) current.push_back(' ');
        current.append(word);
        ++count;
    }
    if (std::string rest = trimmed(current); !rest.empty()) chunks.push_back(std::move(rest));
    return chunks;
}

Result<std::string> format_text(const settings::AppSettings& settings, const std::string& text,
                                const std::function<void(const std::string&)>& progress,
                                llm_client::Timeouts timeouts, llm_client::AbortCheck abort) {
    log::info(kTarget, "Formatting transcription text ({} chars)", text.size());
    const auto& providers = settings.post_process_providers;
    const auto provider = std::find_if(providers.begin(), providers.end(), [&](const settings::PostProcessProvider& p) {
        return p.id == settings.post_process_provider_id;
    });
    if (provider == providers.end())
        return err("No post-processing provider configured. Please set up a provider in the Post Processing settings.");
    // The on-device model takes no HTTP request; without it the placeholder address would only
    // fail inside the HTTP client with a text that explains nothing.
    if (provider->id == "apple_intelligence" && apple_intelligence::linked_api().is_apple_intelligence_available() != 1)
        return err("Apple Intelligence is not available on this device");
    const auto model_entry = settings.post_process_models.find(provider->id);
    // A model name of only white space counts as missing. The trimming is for this test alone; the
    // stored name is sent as it is.
    if (model_entry == settings.post_process_models.end() ||
        audio_toolkit::unicode::trim_whitespace(model_entry->second).empty())
        return err("No model configured for provider '" + provider->label +
                   "'. Please select a model in Post Processing settings.");
    const std::string& model = model_entry->second;
    const auto key_entry = settings.post_process_api_keys.find(provider->id);
    // A missing key is no error here, unlike a missing model; the request is still made.
    const std::string api_key = key_entry == settings.post_process_api_keys.end() ? "" : key_entry->second;

    const auto chunks = split_text_into_chunks(text);
    log::debug(kTarget, "Split text into {} chunk(s) for formatting", chunks.size());
    const std::string system_prompt(TEXT_FORMATTING_PROMPT);
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        log::debug(kTarget, "Processing chunk {}/{} ({} chars)", i + 1, chunks.size(), chunks[i].size());
        // An empty std::function throws when called, so the callback is optional only because of
        // this test. With three chunks it receives "1/3", "2/3" and "3/3".
        if (progress) progress(std::to_string(i + 1) + "/" + std::to_string(chunks.size()));
        auto reply = llm_client::send_chat_completion(*provider, api_key, model, chunks[i], system_prompt, std::nullopt,
                                                      timeouts, abort);
        // Replies already received are discarded with this return; the caller never gets a partly
        // formatted text.
        if (!reply) return err("LLM request failed: " + reply.error());
        // Two layers are checked: the result says whether the request worked, the optional inside
        // whether it brought any text. Both must hold before the double dereference below.
        if (!reply->has_value()) return err("LLM returned empty response");
        if (i > 0) joined.append("\n\n");
        joined.append(**reply);
    }
    log::info(kTarget, "Text formatting complete ({} chars → {} chars)", text.size(), joined.size());
    return joined;
}

Result<std::string> format_transcription_text(shell::AppHandle& app, std::string text) {
    // Read once, so a provider or model changed while chunks are being sent does not affect this
    // run.
    const auto settings = settings::get_settings(app);
    // The program's end stops the provider's request at once, as it does a dictation's.
    return format_text(
        settings, text, [&app](const std::string& payload) { emit_progress(app, kFormatTextProgressEvent, payload); },
        {}, [&app] { return app.shutting_down(); });
}

}  // namespace sorvi::commands

#pragma once
// Post-processing of a finished transcript by a language model, as the transcription task asks
// for it when the post-processing binding ended the recording.
#include <functional>
#include <optional>
#include <string>

#include "settings/types.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::actions {

// Gives the processed text, or nothing when post-processing is skipped or fails (the task then
// keeps the unprocessed text). A text it gives, even an empty one, replaces the transcript.
// Runs on the transcription task's worker; may block for the request.
using PostProcessFunction = std::function<std::optional<std::string>(
    shell::AppHandle& app, const settings::AppSettings& settings, const std::string& text)>;

// Managed state: replaces the language-model post-processing (tests script the outcome).
struct PostProcessService {
    PostProcessFunction process;
};

// True once the request is to end at once (the dictation was cancelled, the program ends).
using AbortCheck = std::function<bool()>;

// The registered PostProcessService when there is one, else the language-model
// post-processing of the settings' provider, whose request ends as soon as `abort` holds.
std::optional<std::string> run_post_processing(shell::AppHandle& app, const settings::AppSettings& settings,
                                               const std::string& text, AbortCheck abort = {});

}  // namespace sorvi::actions

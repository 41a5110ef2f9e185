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

// The registered PostProcessService when there is one, else the language-model
// post-processing of the settings' provider.
std::optional<std::string> run_post_processing(shell::AppHandle& app, const settings::AppSettings& settings,
                                               const std::string& text);

}  // namespace sorvi::actions

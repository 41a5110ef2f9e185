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

// Managed state: replaces post_process_transcription (tests script the outcome).
struct PostProcessService {
    PostProcessFunction process;
};

// The program's post-processing: gives nothing until a provider client is built in.
std::optional<std::string> post_process_transcription(shell::AppHandle& app, const settings::AppSettings& settings,
                                                      const std::string& text);

// The registered PostProcessService when there is one, else post_process_transcription.
std::optional<std::string> run_post_processing(shell::AppHandle& app, const settings::AppSettings& settings,
                                               const std::string& text);

}  // namespace sorvi::actions

/*
 * Picks between a registered PostProcessService whose function is set and the default path, which
 * moves `abort` into otherwise default options and passes on the result of
 * post_process_transcription, nothing included.
 */
#include "actions/post_process_hook.hpp"

#include "actions/llm_post_process.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::actions {

std::optional<std::string> run_post_processing(shell::AppHandle& app, const settings::AppSettings& settings,
                                               const std::string& text, AbortCheck abort) {
    if (auto service = app.try_state<PostProcessService>(); service && service->process)
        return service->process(app, settings, text);
    PostProcessOptions options;
    options.abort = std::move(abort);
    return post_process_transcription(settings, text, options);
}

}  // namespace sorvi::actions

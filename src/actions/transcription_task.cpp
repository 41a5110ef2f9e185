#include "actions/transcription_task.hpp"

#include <chrono>

#include "actions/cancel_binding.hpp"
#include "actions/idle.hpp"
#include "actions/llm_post_process.hpp"
#include "actions/paste_job.hpp"
#include "actions/post_process_hook.hpp"
#include "actions/shortcut_action.hpp"
#include "format/debug_format.hpp"
#include "log/log.hpp"
#include "notifications/failure_notice.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/chinese_script.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "overlay.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"
#include "transcription_coordinator.hpp"
#include "tray/tray.hpp"

namespace sorvi::actions {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> selected_prompt_text(const settings::AppSettings& settings) {
    if (!settings.post_process_selected_prompt_id) return std::nullopt;
    for (const auto& prompt : settings.post_process_prompts)
        if (prompt.id == *settings.post_process_selected_prompt_id) return prompt.prompt;
    return std::nullopt;
}

// Steps 2 to 15; the caller reports back to the coordinator whatever happened here.
void transcribe_and_deliver(shell::AppHandle& app, const std::string& binding_id,
                            managers::AudioRecordingManager& recording, managers::TranscriptionManager& transcription,
                            const std::shared_ptr<managers::HistoryManager>& history, bool post_process,
                            const DictationHandle& dictation, Clock::time_point task_started) {
    auto samples = recording.stop_recording(binding_id);
    if (!samples) {
        log::debug(kLogTarget, "No samples retrieved from recording stop");
        reset_to_idle(app, dictation);
        return;
    }
    log::debug(kLogTarget, "Recording stopped and samples retrieved in {}, sample count: {}",
               format::duration(Clock::now() - task_started), samples->size());

    const auto transcription_started = Clock::now();
    std::vector<float> samples_for_history = *samples;
    auto transcribed = transcription.transcribe(std::move(*samples));
    if (!transcribed) {
        log::debug(kLogTarget, "Global Shortcut Transcription error: {}", transcribed.error());
        // Nothing else tells the user that the speech was lost (no model, a broken one); a load
        // ended because the program is quitting is no fault to report.
        if (!transcription.shutting_down()) notifications::notify_if_window_hidden(app, transcribed.error());
        reset_to_idle(app, dictation);
        return;
    }
    const std::string text = std::move(transcribed.value());
    log::debug(kLogTarget, "Transcription completed in {}: '{}'",
               format::duration(Clock::now() - transcription_started), text);
    if (text.empty()) {
        reset_to_idle(app, dictation);
        return;
    }

    const auto settings = settings::get_settings(app);
    std::string final_text = managers::convert_chinese_script(text, settings.selected_language, kLogTarget);
    std::optional<std::string> post_processed_text;
    std::optional<std::string> post_process_prompt;

    std::optional<std::string> processed;
    if (post_process) {
        dictation_tracker(app)->if_current(dictation, [&] { overlay::show_overlay(app, "processing"); });
        // A cancel or the program's end stops the provider's request at once.
        const auto stop = dictation->stop_token();
        dictation->set_post_processing(true);
        processed = run_post_processing(app, settings, final_text,
                                        [&app, stop] { return stop.stop_requested() || app.shutting_down(); });
        dictation->set_post_processing(false);
        // What a provider answers is typed or pasted: no control characters or escape sequences.
        if (processed) processed = remove_control_sequences(*processed);
    }
    if (processed) {
        final_text = *processed;
        post_processed_text = std::move(*processed);
        post_process_prompt = selected_prompt_text(settings);
    } else if (final_text != text) {
        // The converted script is what was pasted; the history keeps both forms.
        post_processed_text = final_text;
    }

    app.spawn([history, samples_for_history = std::move(samples_for_history), text, post_processed_text,
               post_process_prompt] {
        run_history_save_task(samples_for_history, text, post_processed_text, post_process_prompt, *history);
    });

    // Cancelled after the recording was handed over: the dictation stays in the history, but
    // nothing goes into whatever window has the focus by now.
    if (dictation->cancelled()) {
        log::info(kLogTarget, "Dictation cancelled; the text is not pasted");
        return;
    }
    if (auto queued = queue_paste_job(app, std::move(final_text), dictation, task_started); !queued) {
        log::error(kLogTarget, "Failed to run paste on main thread: {}", queued.error());
        reset_to_idle(app, dictation);
    }
}

}  // namespace

void run_transcription_task(shell::AppHandle& app, std::string binding_id,
                            std::shared_ptr<managers::AudioRecordingManager> recording,
                            std::shared_ptr<managers::TranscriptionManager> transcription,
                            std::shared_ptr<managers::HistoryManager> history, bool post_process,
                            DictationHandle dictation) {
    log::debug(kLogTarget, "Starting async transcription task for binding: {}", binding_id);
    const auto started = Clock::now();
    if (!dictation) dictation = std::make_shared<Dictation>();
    transcribe_and_deliver(app, binding_id, *recording, *transcription, history, post_process, dictation, started);
    // The cancel key of a post-processing dictation stayed live until now (a cancel removed it
    // already); removed before the coordinator takes the next press, whose start registers it.
    if (post_process && !dictation->cancelled()) spawn_cancel_binding_change(app, CancelBindingChange::Unregister);
    dictation->end();
    // Every road ends here, without waiting for the paste: the next dictation may begin.
    if (auto coordinator = app.try_state<TranscriptionCoordinator>()) coordinator->notify_processing_finished();
}

void run_history_save_task(const std::vector<float>& samples, const std::string& transcription,
                           const std::optional<std::string>& post_processed_text,
                           const std::optional<std::string>& post_process_prompt, managers::HistoryManager& history) {
    if (auto saved = history.save_transcription(samples, transcription, post_processed_text, post_process_prompt);
        !saved)
        log::error(kLogTarget, "Failed to save transcription to history: {}", saved.error());
}

}  // namespace sorvi::actions

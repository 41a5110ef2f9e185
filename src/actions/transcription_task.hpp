#pragma once
// The second half of a dictation, spawned by the stop of a transcription binding on the async
// runtime: it ends the recording, has it transcribed (waiting for a model load still running),
// converts Chinese script when the language asks for it, optionally post-processes the text,
// saves the dictation to the history, has the text pasted on the main thread, and tells the
// coordinator that processing has finished. It reports to nobody: every failure is logged, the
// overlay hidden and the tray set back to idle (while its dictation is still the current one).
// A cancel after the stop ends a language-model request at once, and the text of a cancelled
// dictation is saved but never pasted.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/dictation.hpp"

namespace sorvi::shell { class AppHandle; }
namespace sorvi::managers {
class AudioRecordingManager;
class TranscriptionManager;
class HistoryManager;
}  // namespace sorvi::managers

namespace sorvi::actions {

void run_transcription_task(shell::AppHandle& app, std::string binding_id,
                            std::shared_ptr<managers::AudioRecordingManager> recording,
                            std::shared_ptr<managers::TranscriptionManager> transcription,
                            std::shared_ptr<managers::HistoryManager> history, bool post_process,
                            DictationHandle dictation);

// Saves one dictation; a failure is logged ("Failed to save transcription to history: {}").
void run_history_save_task(const std::vector<float>& samples, const std::string& transcription,
                           const std::optional<std::string>& post_processed_text,
                           const std::optional<std::string>& post_process_prompt,
                           managers::HistoryManager& history);

}  // namespace sorvi::actions

#pragma once
// The audio-file page's commands: transcribe a file the user picked, and format a long
// transcript with the post-processing provider. Log target: sorvi_app_lib::commands::transcription.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "commands/command.hpp"
#include "llm_client/llm_client.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/types.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::commands {

struct FileTranscriptionResult {
    std::string text;
    std::string file_name;

    bool operator==(const FileTranscriptionResult&) const = default;
};
void to_json(nlohmann::json& out, const FileTranscriptionResult& result);
void to_json(nlohmann::ordered_json& out, const FileTranscriptionResult& result);

}  // namespace sorvi::commands

template <>
struct sorvi::commands::TypeName<sorvi::commands::FileTranscriptionResult> {
    static std::string text() { return "FileTranscriptionResult"; }
};

namespace sorvi::commands {

inline constexpr const char* kFileTranscriptionProgressEvent = "file-transcription-progress";
inline constexpr const char* kFormatTextProgressEvent = "format-text-progress";
inline constexpr std::size_t kMaxWordsPerChunk = 3000;
extern const std::string_view TEXT_FORMATTING_PROMPT;

// The final component of the path when it has one that is valid UTF-8, else "audio_file".
std::string file_name_for_result(const std::filesystem::path& path);
// "Not a regular file: <path>" for a FIFO, device or socket; fine for a regular file, a folder
// and a path that cannot be opened (the decoder reports those). Never waits on the file.
Status require_regular_file(const std::string& path);

// Decodes, resamples, loads the selected model when none is loaded, transcribes, saves to the
// history (a failed save is only logged) and returns the text with the file's name. Sends
// "file-transcription-progress": "loading", "loading_model" (only when a load is needed),
// "transcribing", "done".
Result<FileTranscriptionResult> transcribe_audio_file(shell::AppHandle& app, std::string file_path,
                                                      std::shared_ptr<managers::TranscriptionManager> transcription_manager,
                                                      std::shared_ptr<managers::HistoryManager> history_manager);

// The transcript as one chunk when it has at most 3000 words; else chunks of at most 3000 words
// joined by single spaces, each cut after its last sentence end ('.', '!', '?', U+060C, U+3002).
std::vector<std::string> split_text_into_chunks(std::string_view text);

// One request per chunk to the selected provider; replies joined by a blank line. `progress`
// receives "i/n" before chunk i's request. A request in flight ends as soon as `abort` holds
// ("LLM request failed: Request cancelled").
Result<std::string> format_text(const settings::AppSettings& settings, const std::string& text,
                                const std::function<void(const std::string&)>& progress,
                                llm_client::Timeouts timeouts = {}, llm_client::AbortCheck abort = {});

// Command body: format_text with the current settings, progress sent as "format-text-progress";
// the program's tear-down aborts its request.
Result<std::string> format_transcription_text(shell::AppHandle& app, std::string text);

}  // namespace sorvi::commands

#pragma once
// The model commands: list, look up, download, cancel, delete and select speech models, and ask
// which one is chosen and which one is loaded. Each is a thin layer over ModelManager,
// TranscriptionManager or the settings store; every result is a value or an error text.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/command.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "shell/app_shell.hpp"

template <>
struct sorvi::commands::TypeName<sorvi::managers::ModelInfo> {
    static std::string text() { return "ModelInfo"; }
};

namespace sorvi::commands {

using ModelManagerHandle = std::shared_ptr<managers::ModelManager>;
using TranscriptionManagerHandle = std::shared_ptr<managers::TranscriptionManager>;

Result<std::vector<managers::ModelInfo>> get_available_models(ModelManagerHandle model_manager);
// Null for an id the catalogue does not hold (not an error).
Result<std::optional<managers::ModelInfo>> get_model_info(ModelManagerHandle model_manager, std::string model_id);
// Answers when the model is in place, or when the download was cancelled.
Result<void> download_model(ModelManagerHandle model_manager, std::string model_id);
// A selected model is unloaded and deselected first; that stays even when the deletion fails.
Result<void> delete_model(shell::AppHandle& app, ModelManagerHandle model_manager,
                          TranscriptionManagerHandle transcription_manager, std::string model_id);
Result<void> cancel_download(ModelManagerHandle model_manager, std::string model_id);
// Loads the model and only then stores it as `selected_model`.
Result<void> set_active_model(shell::AppHandle& app, ModelManagerHandle model_manager,
                              TranscriptionManagerHandle transcription_manager, std::string model_id);
// The `selected_model` setting, read afresh; empty when nothing is selected.
Result<std::string> get_current_model(shell::AppHandle& app);
Result<std::optional<std::string>> get_transcription_model_status(TranscriptionManagerHandle transcription_manager);
// True while no model is held, whatever a load in progress is doing.
Result<bool> is_model_loading(TranscriptionManagerHandle transcription_manager);
// A model still downloading counts for neither.
Result<bool> has_any_models_available(ModelManagerHandle model_manager);
Result<bool> has_any_models_or_downloads(ModelManagerHandle model_manager);

}  // namespace sorvi::commands

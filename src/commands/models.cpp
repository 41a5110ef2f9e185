/*
 * Connects the model pages to three holders of state: the model manager for the catalogue and
 * files, the transcription manager for the loaded model, and the settings for the selected id.
 * Selecting and deleting touch all three, so their steps run in a fixed order; the other commands
 * ask one holder and pass its answer on.
 */
#include "commands/models.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"
#include "settings/settings_store.hpp"
#include "settings/types.hpp"

namespace sorvi::commands {

namespace {

constexpr std::string_view kModelCommandsTarget = "sorvi_app_lib::commands::models";

// Looks at the download flags as the manager last set them, without refreshing them from disk
// first; an empty catalogue gives false.
bool any_downloaded(const managers::ModelManager& model_manager) {
    const auto models = model_manager.get_available_models();
    return std::any_of(models.begin(), models.end(), [](const managers::ModelInfo& m) { return m.is_downloaded; });
}

// Only `selected_model` changes; a key the credential store refuses does not undo it.
void store_selected_model(shell::AppHandle& app, const std::string& model_id) {
    if (auto written = settings::update_settings(app, [&](settings::AppSettings& s) { s.selected_model = model_id; });
        !written)
        log::warn(kModelCommandsTarget, "Settings stored with an error: {}", written.error());
}

}  // namespace

Result<std::vector<managers::ModelInfo>> get_available_models(ModelManagerHandle model_manager) {
    // The pages ask again after every model-state change: a load that failed on files missing
    // from the engine's cache then shows its entry as not downloaded, offering the download.
    model_manager->update_download_status();
    return model_manager->get_available_models();
}

Result<std::optional<managers::ModelInfo>> get_model_info(ModelManagerHandle model_manager, std::string model_id) {
    return model_manager->get_model_info(model_id);
}

Result<void> download_model(ModelManagerHandle model_manager, std::string model_id) {
    return model_manager->download_model(model_id);
}

Result<void> delete_model(shell::AppHandle& app, ModelManagerHandle model_manager,
                          TranscriptionManagerHandle transcription_manager, std::string model_id) {
    // The comparison uses the stored selection, not the loaded model. Unloading and clearing come
    // before the deletion, so the files are not removed while the selected model is held and the
    // setting does not go on naming a deleted model. An empty string means no selection.
    if (settings::get_settings(app).selected_model == model_id) {
        transcription_manager->unload_model();
        store_selected_model(app, "");
    }
    return model_manager->delete_model(model_id);
}

Result<void> cancel_download(ModelManagerHandle model_manager, std::string model_id) {
    // Nothing from the call is examined, so the reply is success whatever id is given.
    model_manager->cancel_download(model_id);
    return {};
}

Result<void> set_active_model(shell::AppHandle& app, ModelManagerHandle model_manager,
                              TranscriptionManagerHandle transcription_manager, std::string model_id) {
    // Both checks come before the load, so an unknown id or a model without files is refused while
    // the current model and selection stay as they were.
    const auto info = model_manager->get_model_info(model_id);
    if (!info) return err(fmt::format("Model not found: {}", model_id));
    if (!info->is_downloaded) return err(fmt::format("Model not downloaded: {}", model_id));
    if (auto loaded = transcription_manager->load_model(model_id); !loaded) {
        // The load may have found the files broken or gone.
        model_manager->update_download_status();
        return loaded;
    }
    // Reached only after a successful load. A write error is logged inside the helper and not
    // returned, so the command still reports success with the model loaded.
    store_selected_model(app, model_id);
    return {};
}

Result<std::string> get_current_model(shell::AppHandle& app) { return settings::get_settings(app).selected_model; }

Result<std::optional<std::string>> get_transcription_model_status(TranscriptionManagerHandle transcription_manager) {
    // No loaded model is a successful reply holding an empty optional, not an error.
    return transcription_manager->get_current_model();
}

Result<bool> is_model_loading(TranscriptionManagerHandle transcription_manager) {
    return !transcription_manager->get_current_model().has_value();
}

Result<bool> has_any_models_available(ModelManagerHandle model_manager) { return any_downloaded(*model_manager); }

Result<bool> has_any_models_or_downloads(ModelManagerHandle model_manager) { return any_downloaded(*model_manager); }

}  // namespace sorvi::commands

#include "managers/model/model_manager.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audio_toolkit/text/unicode.hpp"
#include "format/utf8.hpp"
#include "log/log.hpp"
#include "settings/settings_store.hpp"
#include "settings/types.hpp"
#include "shell/app_shell.hpp"
#include "utils/portable.hpp"

namespace sorvi::managers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "sorvi_app_lib::managers::model";
constexpr std::uint64_t kBytesPerMb = 1024 * 1024;
constexpr const char* kBundledModel = "ggml-small.bin";
constexpr const char* kPartialSuffix = ".partial";
constexpr const char* kExtractingSuffix = ".extracting";

// The codes whisper.cpp knows, in the order of its language ids, with the two Chinese scripts
// right after "zh".
const std::vector<std::string> kWhisperLanguages = {
    "en", "zh", "zh-Hans", "zh-Hant", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl",
    "ar", "sv", "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta",
    "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl",
    "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",
    "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt",
    "haw", "ln", "ha", "ba", "jw", "su", "yue"};

const std::vector<std::string> kParakeetLanguages = {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr",
                                                     "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt",
                                                     "ro", "sk", "sl", "es", "sv", "ru", "uk"};

// The text an error of the file system shows: the system's message and its number.
std::string io_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// The length of the file, or 0 when it is absent or its length cannot be read.
std::uint64_t partial_size_of(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return 0;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::string download_base_url(const ModelManagerOptions& options) {
    if (options.download_base_url) return *options.download_base_url;
    if (const char* value = std::getenv(kModelBaseUrlVariable); value != nullptr && *value != '\0') return value;
    return kDefaultModelBaseUrl;
}

bool ends_with_bin(std::string_view name) { return name.size() >= 4 && name.substr(name.size() - 4) == ".bin"; }

}  // namespace

std::vector<ModelInfo> builtin_models(const std::string& base_url) {
    ModelInfo turbo;
    turbo.id = "turbo";
    turbo.name = "Whisper Turbo";
    turbo.description = "Balanced accuracy and speed.";
    turbo.filename = "ggml-large-v3-turbo.bin";
    turbo.url = base_url + "/ggml-large-v3-turbo.bin";
    turbo.size_mb = 1600;
    turbo.engine_type = EngineType::Whisper;
    turbo.accuracy_score = 0.8f;
    turbo.speed_score = 0.4f;
    turbo.supported_languages = kWhisperLanguages;

    ModelInfo large;
    large.id = "large";
    large.name = "Whisper Large";
    large.description = "Good accuracy, but slow.";
    large.filename = "ggml-large-v3-q5_0.bin";
    large.url = base_url + "/ggml-large-v3-q5_0.bin";
    large.size_mb = 1100;
    large.engine_type = EngineType::Whisper;
    large.accuracy_score = 0.85f;
    large.speed_score = 0.3f;
    large.supports_translation = true;
    large.supported_languages = kWhisperLanguages;

    ModelInfo moonshine;
    moonshine.id = "moonshine-tiny-streaming-en";
    moonshine.name = "Moonshine V2 Tiny";
    moonshine.description = "Ultra-fast, English only. 31 MB.";
    moonshine.filename = "moonshine-tiny-streaming-en";
    moonshine.url = base_url + "/moonshine-tiny-streaming-en.tar.gz";
    moonshine.size_mb = 31;
    moonshine.is_directory = true;
    moonshine.engine_type = EngineType::MoonshineStreaming;
    moonshine.accuracy_score = 0.55f;
    moonshine.speed_score = 0.95f;
    moonshine.supported_languages = {"en"};

    // Fetched and cached by the on-device transducer engine itself: no address, and the file
    // name is only a marker.
    ModelInfo parakeet;
    parakeet.id = "parakeet-tdt-0.6b-v3";
    parakeet.name = "Parakeet V3";
    parakeet.description = "CoreML FP16 \u00B7 Apple Neural Engine \u00B7 25 European languages";
    parakeet.filename = "kestrowave-managed";
    parakeet.url = std::nullopt;
    parakeet.size_mb = 494;
    parakeet.is_downloaded = true;
    parakeet.engine_type = EngineType::Parakeet;
    parakeet.accuracy_score = 0.94f;
    parakeet.speed_score = 0.99f;
    parakeet.is_recommended = true;
    parakeet.supported_languages = kParakeetLanguages;

    return {std::move(turbo), std::move(large), std::move(moonshine), std::move(parakeet)};
}

std::string custom_model_name(const std::string& id) {
    std::string spaced = id;
    for (char& c : spaced)
        if (c == '-' || c == '_') c = ' ';
    std::string name;
    for (auto word : audio_toolkit::unicode::split_whitespace(spaced)) {
        if (!name.empty()) name += ' ';
        name += audio_toolkit::unicode::capitalize_first(word);
    }
    return name;
}

ModelManager::ModelManager(shell::AppHandle& app, fs::path models_dir, Catalogue catalogue)
    : app_(app), models_dir_(std::move(models_dir)), available_models_(std::move(catalogue)) {}

Result<std::shared_ptr<ModelManager>> ModelManager::create(shell::AppHandle& app, ModelManagerOptions options) {
    auto data_dir = utils::resolve_app_data_dir(app);
    if (!data_dir) return err(fmt::format("Failed to get app data dir: {}", data_dir.error()));

    fs::path models_dir = data_dir.value() / "models";
    std::error_code ec;
    if (!path_exists(models_dir)) {
        fs::create_directories(models_dir, ec);
        if (ec) return err(io_error_text(ec));
    }

    Catalogue catalogue;
    for (auto& info : builtin_models(download_base_url(options))) {
        std::string id = info.id;
        catalogue.emplace(std::move(id), std::move(info));
    }

    if (path_exists(models_dir)) {
        if (auto discovered = discover_custom_models(models_dir, catalogue); !discovered)
            log::warn(kTarget, "Failed to discover custom models: {}", discovered.error());
    }

    auto manager = std::make_shared<ModelManager>(app, std::move(models_dir), std::move(catalogue));
    if (auto migrated = manager->migrate_bundled_model(); !migrated) return err(migrated.error());
    manager->update_download_status();
    manager->ensure_selected_model();
    return manager;
}

Status ModelManager::discover_custom_models(const fs::path& models_dir, Catalogue& catalogue) {
    std::unordered_set<std::string> known;
    for (const auto& [id, info] : catalogue)
        if (info.engine_type == EngineType::Whisper && !info.is_directory) known.insert(info.filename);

    std::error_code ec;
    fs::directory_iterator it(models_dir, ec);
    if (ec) return err(io_error_text(ec));

    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        std::error_code status_ec;
        if (!fs::is_regular_file(path, status_ec) || status_ec) continue;  // follows symbolic links

        const std::string name = path.filename().string();
        if (!format::is_valid_utf8(name) || name.starts_with('.') || !ends_with_bin(name) || known.contains(name))
            continue;
        std::string id = name.substr(0, name.size() - 4);
        if (catalogue.contains(id)) continue;  // "turbo.bin" never shadows the built-in "turbo"

        std::uint64_t size_mb = 0;
        std::error_code size_ec;
        const auto size = fs::file_size(path, size_ec);
        if (size_ec) log::warn(kTarget, "Failed to get metadata for {}: {}", name, io_error_text(size_ec));
        else size_mb = static_cast<std::uint64_t>(size) / kBytesPerMb;

        log::info(kTarget, "Discovered custom Whisper model: {} ({}, {} MB)", id, name, size_mb);

        ModelInfo info;
        info.id = id;
        info.name = custom_model_name(id);
        info.description = "Not officially supported";
        info.filename = name;
        info.url = std::nullopt;
        info.size_mb = size_mb;
        info.is_downloaded = true;
        info.engine_type = EngineType::Whisper;
        info.is_custom = true;
        catalogue.emplace(std::move(id), std::move(info));
    }
    // An entry that cannot be read ends the listing; what was found so far stays.
    if (ec) log::warn(kTarget, "Failed to read directory entry: {}", io_error_text(ec));
    return {};
}

Status ModelManager::migrate_bundled_model() {
    const fs::path resources = app_.resource_dir();
    if (resources.empty()) return {};
    const fs::path source = resources / "models" / kBundledModel;
    if (!path_exists(source)) return {};

    const fs::path target = models_dir_ / kBundledModel;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) return {};

    log::info(kTarget, "Migrating bundled model {} to user directory", kBundledModel);
    fs::copy_file(source, target, fs::copy_options::none, ec);
    if (ec) return err(io_error_text(ec));
    log::info(kTarget, "Successfully migrated {}", kBundledModel);
    return {};
}

void ModelManager::update_download_status() {
    std::lock_guard lock(models_mutex_);
    for (auto& [id, info] : available_models_) {
        if (!info.url) {
            info.is_downloaded = true;
            continue;
        }
        const fs::path model_path = models_dir_ / info.filename;
        const fs::path partial_path = models_dir_ / (info.filename + kPartialSuffix);
        if (info.is_directory) {
            const fs::path extracting_path = models_dir_ / (info.filename + kExtractingSuffix);
            bool extracting = false;
            {
                std::lock_guard extracting_lock(extracting_models_->mutex);
                extracting = extracting_models_->ids.contains(id);
            }
            if (path_exists(extracting_path) && !extracting) {
                log::warn(kTarget, "Cleaning up interrupted extraction for model: {}", id);
                std::error_code ignored;
                fs::remove_all(extracting_path, ignored);
            }
            std::error_code ec;
            info.is_downloaded = fs::is_directory(model_path, ec) && !ec;
        } else {
            info.is_downloaded = path_exists(model_path);
        }
        info.is_downloading = false;
        info.partial_size = partial_size_of(partial_path);
    }
}

void ModelManager::ensure_selected_model() {
    const settings::AppSettings current = settings::get_settings(app_);
    std::string selected = current.selected_model;

    if (!selected.empty()) {
        bool known = false;
        {
            std::lock_guard lock(models_mutex_);
            known = available_models_.contains(selected);
        }
        if (!known) {
            log::info(kTarget, "Selected model '{}' not found in available models, clearing selection", selected);
            (void)settings::update_settings(app_, [](settings::AppSettings& s) { s.selected_model.clear(); });
            selected.clear();
        }
    }
    if (!selected.empty()) return;

    // Held across the write: construction runs before any other thread can reach the catalogue.
    std::lock_guard lock(models_mutex_);
    for (const auto& [id, info] : available_models_) {
        if (!info.is_downloaded) continue;
        log::info(kTarget, "Auto-selecting model: {} ({})", id, info.name);
        (void)settings::update_settings(app_, [&id = id](settings::AppSettings& s) { s.selected_model = id; });
        log::info(kTarget, "Successfully auto-selected model: {}", id);
        return;
    }
}

std::optional<ModelInfo> ModelManager::get_model_info(const std::string& model_id) const {
    std::lock_guard lock(models_mutex_);
    auto it = available_models_.find(model_id);
    if (it == available_models_.end()) return std::nullopt;
    return it->second;
}

std::vector<ModelInfo> ModelManager::get_available_models() const {
    std::lock_guard lock(models_mutex_);
    std::vector<ModelInfo> models;
    models.reserve(available_models_.size());
    for (const auto& [id, info] : available_models_) models.push_back(info);
    return models;
}

Result<fs::path> ModelManager::resolve_model_path(const std::string& model_id) const {
    const auto info = get_model_info(model_id);
    if (!info) return err(fmt::format("Model not found: {}", model_id));
    if (!info->is_downloaded) return err(fmt::format("Model not available: {}", model_id));
    if (info->is_downloading) return err(fmt::format("Model is currently downloading: {}", model_id));

    const fs::path model_path = models_dir_ / info->filename;
    if (!info->url) return model_path;

    const fs::path partial_path = models_dir_ / (info->filename + kPartialSuffix);
    std::error_code ec;
    const auto status = fs::status(model_path, ec);
    const bool model_exists = !ec && fs::exists(status);
    const bool partial_exists = path_exists(partial_path);
    if (info->is_directory) {
        if (model_exists && fs::is_directory(status) && !partial_exists) return model_path;
        return err(fmt::format("Complete model directory not found: {}", model_id));
    }
    if (model_exists && !partial_exists) return model_path;
    return err(fmt::format("Complete model file not found: {}", model_id));
}

}  // namespace sorvi::managers

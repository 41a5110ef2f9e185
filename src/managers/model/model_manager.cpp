/*
 * Keeps a catalogue of speech models in step with the models folder, and downloads, unpacks,
 * cancels and deletes them. create() builds the catalogue from the built-in entries and any extra
 * .bin files; after that it changes under models_mutex_. A download claims its id in
 * cancel_flags_, gathers bytes in a ".partial" file and takes the final name only when complete,
 * archives by way of an ".extracting" folder. Erasing the claim tells waiting cancel and delete
 * calls that the files are free. The extraction lock may be taken inside the catalogue lock; the
 * flags lock is never held together with the catalogue lock.
 */
#include "managers/model/model_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "format/debug_format.hpp"
#include "http/reason_phrase.hpp"
#include "kestrowave/kestrowave.h"
#include "kestrowave/models/model_names.hpp"
#include "kestrowave/shared/address_text.hpp"
#include "managers/model/archive_unpack.hpp"
#include "managers/model/http_download.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "format/utf8.hpp"
#include "log/log.hpp"
#include "settings/settings_store.hpp"
#include "settings/types.hpp"
#include "shell/app_shell.hpp"
#include "utils/portable.hpp"
#include "utils/private_dirs.hpp"
#include "events/events.hpp"

namespace sorvi::managers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "sorvi_app_lib::managers::model";
constexpr std::uint64_t kBytesPerMb = 1024 * 1024;
constexpr const char* kBundledModel = "ggml-small.bin";
// Added to the model's file name while its download is unfinished. For models with an address,
// resolve_model_path treats such a file as a sign that the model is incomplete.
constexpr const char* kPartialSuffix = ".partial";
// Added to the folder name while an archive is being unpacked; update_download_status clears away
// a folder of this kind that no running extraction owns.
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

// Follows symbolic links, so a dangling link counts as absent, and so does a path that cannot be
// examined.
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

// The option wins over the environment variable, and the variable over the default. A variable set
// to an empty value is ignored.
std::string download_base_url(const ModelManagerOptions& options) {
    if (options.download_base_url) return *options.download_base_url;
    if (const char* value = std::getenv(kModelBaseUrlVariable); value != nullptr && *value != '\0') return value;
    return kDefaultModelBaseUrl;
}

bool ends_with_bin(std::string_view name) { return name.size() >= 4 && name.substr(name.size() - 4) == ".bin"; }

// The transducer engine fetches and caches its own model; its entry has no address of ours.
bool fetched_by_engine(const ModelInfo& info) { return !info.url && !info.is_custom && info.engine_type == EngineType::Parakeet; }

// Where a model comes from, for log lines: the download address, or the engine's hub and
// repository; a password in it is masked.
std::string download_address(const ModelInfo& info) {
    if (info.url) return kestrowave::redact_credentials(*info.url);
    return kestrowave::redact_credentials(kestrowave::ModelRegistry::baseURL() + "/" +
                                          kestrowave::repoRemotePath(kestrowave::Repo::parakeet));
}

// A model body may exceed the catalogue's size by this factor, for a bigger release of the same
// model; beyond it the server is sending something else.
constexpr std::uint64_t kSizeMargin = 2;

// The declared length of a Content-Range value "bytes <first>-<last>/<length>" or "bytes */<length>".
std::optional<std::uint64_t> content_range_length(const std::string& value) {
    const auto slash = value.rfind('/');
    if (slash == std::string::npos || slash + 1 >= value.size()) return std::nullopt;
    std::uint64_t length = 0;
    for (std::size_t i = slash + 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ' ' || c == '\t' || c == '\r') break;
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

}  // namespace

// Addresses are joined with a slash, so base_url is expected without one at its end. The download
// state is left at its defaults for most entries and filled in by update_download_status.
std::vector<ModelInfo> builtin_models(const std::string& base_url) {
    ModelInfo turbo;
    turbo.id = "turbo";
    turbo.name = "Whisper Turbo";
    turbo.description = "Balanced accuracy and speed.";
    turbo.filename = "ggml-large-v3-turbo.bin";
    turbo.url = base_url + "/ggml-large-v3-turbo.bin";
    // Also sets the download limit in run_download: 1600 x 1048576 x 2 = 3355443200 bytes.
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
    // The name of the unpacked folder. The archive itself exists only under this name with
    // ".partial" added, never under the name in the address.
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
    // Only a starting value: create() runs update_download_status, which replaces it with the
    // engine's answer.
    parakeet.is_downloaded = true;
    parakeet.engine_type = EngineType::Parakeet;
    parakeet.accuracy_score = 0.94f;
    parakeet.speed_score = 0.99f;
    parakeet.is_recommended = true;
    parakeet.supported_languages = kParakeetLanguages;

    return {std::move(turbo), std::move(large), std::move(moonshine), std::move(parakeet)};
}

// "my-fine_tuned" becomes "My Fine Tuned". Splitting on whitespace makes a run of separators count
// as one, and an id of separators alone gives an empty name.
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

ModelManager::ModelManager(shell::AppHandle& app, fs::path models_dir, Catalogue catalogue, ModelManagerOptions options)
    : app_(app),
      models_dir_(std::move(models_dir)),
      options_(std::move(options)),
      available_models_(std::move(catalogue)) {}

// The order matters at the end: ensure_selected_model picks by is_downloaded, so the status
// refresh has to come before it. A failed folder creation or migration means no manager at all,
// while a failed discovery is only logged.
Result<std::shared_ptr<ModelManager>> ModelManager::create(shell::AppHandle& app, ModelManagerOptions options) {
    auto data_dir = utils::resolve_app_data_dir(app);
    if (!data_dir) return err(fmt::format("Failed to get app data dir: {}", data_dir.error()));

    fs::path models_dir = data_dir.value() / "models";
    std::error_code ec;
    if (!path_exists(models_dir)) {
        ec = utils::create_private_dirs(models_dir);
        if (ec) return err(io_error_text(ec));
    }

    Catalogue catalogue;
    for (auto& info : builtin_models(download_base_url(options))) {
        // The key is copied out first, because the entry itself is moved into the map in the same
        // call.
        std::string id = info.id;
        catalogue.emplace(std::move(id), std::move(info));
    }

    if (path_exists(models_dir)) {
        if (auto discovered = discover_custom_models(models_dir, catalogue); !discovered)
            log::warn(kTarget, "Failed to discover custom models: {}", discovered.error());
    }

    auto manager = std::make_shared<ModelManager>(app, std::move(models_dir), std::move(catalogue), std::move(options));
    if (auto migrated = manager->migrate_bundled_model(); !migrated) return err(migrated.error());
    manager->update_download_status();
    manager->ensure_selected_model();
    return manager;
}

Status ModelManager::discover_custom_models(const fs::path& models_dir, Catalogue& catalogue) {
    // A built-in file has a different id from the one its name would give:
    // "ggml-large-v3-turbo.bin" belongs to "turbo". The id check below would not catch it, so file
    // names are compared as well and the model is not listed twice.
    std::unordered_set<std::string> known;
    for (const auto& [id, info] : catalogue)
        if (info.engine_type == EngineType::Whisper && !info.is_directory) known.insert(info.filename);

    std::error_code ec;
    fs::directory_iterator it(models_dir, ec);
    if (ec) return err(io_error_text(ec));

    // increment(ec) reports an error through ec instead of throwing, and may end the iteration at
    // the same time, so ec is looked at both here and after the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        std::error_code status_ec;
        if (!fs::is_regular_file(path, status_ec) || status_ec) continue;  // follows symbolic links

        const std::string name = path.filename().string();
        // The name ends up in JSON, whose writer refuses text that is not UTF-8. The dot test
        // skips hidden files and also a file called just ".bin", which would have an empty id. The
        // suffix test is case-sensitive.
        if (!format::is_valid_utf8(name) || name.starts_with('.') || !ends_with_bin(name) || known.contains(name))
            continue;
        std::string id = name.substr(0, name.size() - 4);
        if (catalogue.contains(id)) continue;  // "turbo.bin" never shadows the built-in "turbo"

        // Whole units of 2^20 bytes, rounded down, so a smaller file shows 0. A size that cannot
        // be read also leaves 0, and the model is still listed.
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

// Copies the model shipped with the application into the models folder if there is one. No
// resource folder, or no such file in it, counts as success.
Status ModelManager::migrate_bundled_model() {
    const fs::path resources = app_.resource_dir();
    if (resources.empty()) return {};
    const fs::path source = resources / "models" / kBundledModel;
    if (!path_exists(source)) return {};

    const fs::path target = models_dir_ / kBundledModel;
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link under this name counts as
    // present and is left alone.
    if (fs::exists(fs::symlink_status(target, ec))) return {};

    log::info(kTarget, "Migrating bundled model {} to user directory", kBundledModel);
    // With no options given, the copy fails rather than overwrites if the target has appeared
    // since the check.
    fs::copy_file(source, target, fs::copy_options::none, ec);
    if (ec) return err(io_error_text(ec));
    log::info(kTarget, "Successfully migrated {}", kBundledModel);
    return {};
}

// The hook in the options replaces the engine's own check. Only the answer 1 counts as present, so
// any other code reads as absent.
bool ModelManager::transducer_models_present() const {
    if (options_.transducer_models_present) return options_.transducer_models_present();
    return kestrowave_models_present() == 1;
}

void ModelManager::update_download_status() {
    // Downloads still running keep their flag: a refresh for one model never shows another's
    // download as stopped. Read before the catalogue lock; the two are never held together.
    std::unordered_set<std::string> running;
    {
        std::lock_guard flags_lock(cancel_flags_->mutex);
        // A download whose cancel flag is set already counts as stopped, even while its thread is
        // still letting go of its files.
        for (const auto& [id, flag] : cancel_flags_->flags)
            if (!flag->load()) running.insert(id);
    }
    // Asked before the lock: the engine's answer may take a moment.
    const bool transducer_present = transducer_models_present();

    std::lock_guard lock(models_mutex_);
    for (auto& [id, info] : available_models_) {
        if (!info.url) {
            // The transducer engine fetches its own model (see download_model); its entry is
            // usable once the engine's cache holds a complete copy.
            info.is_downloaded = info.is_custom || info.engine_type != EngineType::Parakeet || transducer_present;
            info.is_downloading = running.contains(id);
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
            // unpack_model marks the id before it creates this folder, and the mark goes only once
            // the folder has been moved or removed. A folder without a mark is therefore left from
            // an interrupted run.
            if (path_exists(extracting_path) && !extracting) {
                log::warn(kTarget, "Cleaning up interrupted extraction for model: {}", id);
                std::error_code ignored;
                fs::remove_all(extracting_path, ignored);
            }
            std::error_code ec;
            // A plain file under the folder's name does not count as the model.
            info.is_downloaded = fs::is_directory(model_path, ec) && !ec;
        } else {
            // Presence is enough: run_download renames a file to this name only after its checks,
            // so size and content are not examined again.
            info.is_downloaded = path_exists(model_path);
        }
        info.is_downloading = running.contains(id);
        info.partial_size = partial_size_of(partial_path);
    }
}

// Clears a selection the catalogue does not know, such as a custom model whose file is gone, then
// picks a downloaded model if nothing is selected.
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
    // A known selection is kept even when its model is not downloaded.
    if (!selected.empty()) return;

    // Held across the write: construction runs before any other thread can reach the catalogue.
    std::lock_guard lock(models_mutex_);
    // The first downloaded entry in the catalogue's own iteration order wins. If none is
    // downloaded, the setting stays empty.
    for (const auto& [id, info] : available_models_) {
        if (!info.is_downloaded) continue;
        log::info(kTarget, "Auto-selecting model: {} ({})", id, info.name);
        (void)settings::update_settings(app_, [&id = id](settings::AppSettings& s) { s.selected_model = id; });
        log::info(kTarget, "Successfully auto-selected model: {}", id);
        return;
    }
}

// Returns a copy made under the lock, so callers can go on using it without holding anything.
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

// Checks the catalogue's flags first and then the disk, since files may have changed after the
// last status refresh.
Result<fs::path> ModelManager::resolve_model_path(const std::string& model_id) const {
    const auto info = get_model_info(model_id);
    if (!info) return err(fmt::format("Model not found: {}", model_id));
    if (!info->is_downloaded) return err(fmt::format("Model not available: {}", model_id));
    if (info->is_downloading) return err(fmt::format("Model is currently downloading: {}", model_id));

    const fs::path model_path = models_dir_ / info->filename;
    // A model without an address gets its path unchecked. For the engine-fetched model this is
    // only the marker name, and no file need exist there.
    if (!info->url) return model_path;

    const fs::path partial_path = models_dir_ / (info->filename + kPartialSuffix);
    std::error_code ec;
    const auto status = fs::status(model_path, ec);
    const bool model_exists = !ec && fs::exists(status);
    // A partial file beside a finished model makes the answer an error, which is why
    // download_model removes such leftovers.
    const bool partial_exists = path_exists(partial_path);
    if (info->is_directory) {
        if (model_exists && fs::is_directory(status) && !partial_exists) return model_path;
        return err(fmt::format("Complete model directory not found: {}", model_id));
    }
    if (model_exists && !partial_exists) return model_path;
    return err(fmt::format("Complete model file not found: {}", model_id));
}


// ---- downloads

void to_json(nlohmann::ordered_json& out, const DownloadProgress& progress) {
    out = nlohmann::ordered_json{{"model_id", progress.model_id},
                                 {"downloaded", progress.downloaded},
                                 {"total", progress.total},
                                 {"percentage", progress.percentage}};
}

// Goes through the ordered form and its text so that the key list stands in one place; parsing
// into plain json sorts the keys.
void to_json(nlohmann::json& out, const DownloadProgress& progress) {
    nlohmann::ordered_json ordered;
    to_json(ordered, progress);
    out = nlohmann::json::parse(ordered.dump());
}

namespace {

// The partial file of a running download, closed when dropped. The HTTP client hands the body
// over in pieces of 16 KiB whatever its receive buffer; they are gathered here and written in
// blocks of up to a mebibyte, and whatever is gathered after each read from the network: a copy
// in memory costs far less than the file system's work per call. Nothing received waits in
// memory while the network is quiet, and closing writes the rest, so a cancelled or broken
// download keeps every byte it received for its resume.
class OutputFile {
public:
    OutputFile() : buffer_(new char[kBlock]) {}
    ~OutputFile() { close(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Appends for a resume and truncates for a fresh start. An earlier descriptor is not closed
    // here, so the object must not be open already; in run_download the Restart answer is given
    // before the open.
    Status open(const fs::path& path, bool append) {
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        fd_ = ::open(path.c_str(), flags, 0666);
        pending_ = 0;
        if (fd_ < 0) return err(io_error_text(std::error_code(errno, std::system_category())));
        return {};
    }
    Status write(std::span<const char> data) {
        while (!data.empty()) {
            // With nothing gathered, a chunk of a full block or more goes straight to the file
            // without being copied.
            if (pending_ == 0 && data.size() >= kBlock) return write_all(data);
            // With 1000000 bytes gathered and 100000 arriving, 48576 fill the block, which is
            // written; the next round gathers the other 51424.
            const std::size_t n = std::min(data.size(), kBlock - pending_);
            std::memcpy(buffer_.get() + pending_, data.data(), n);
            pending_ += n;
            data = data.subspan(n);
            if (pending_ == kBlock)
                if (auto flushed = flush(); !flushed) return flushed;
        }
        return {};
    }
    // Writes what is gathered; a failure (a full disk) is the download's failure.
    Status flush() {
        // Reset before the write on purpose: after a failure part of the block may already be in
        // the file, and a second attempt from close() would append those bytes again.
        const std::size_t n = std::exchange(pending_, 0);
        return write_all(std::span<const char>(buffer_.get(), n));
    }
    // May be called twice, since the descriptor is -1 afterwards. A failed write is swallowed
    // here, so run_download calls flush() itself before it treats a download as complete.
    void close() {
        if (fd_ >= 0) {
            (void)flush();
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    static constexpr std::size_t kBlock = 1024 * 1024;

    Status write_all(std::span<const char> data) {
        while (!data.empty()) {
            // write may take only part of the data, so the loop carries on with the rest; a call
            // interrupted by a signal is repeated.
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return err(io_error_text(std::error_code(errno, std::system_category())));
            }
            data = data.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t pending_ = 0;
};

void emit_progress(shell::AppHandle& app, const DownloadProgress& progress) {
    events::emit_model_download_progress(app, progress.model_id, progress.downloaded, progress.total,
                                         progress.percentage);
}

}  // namespace

// An id that has left the catalogue is ignored.
void ModelManager::set_downloading(const std::string& model_id, bool downloading) {
    std::lock_guard lock(models_mutex_);
    if (auto it = available_models_.find(model_id); it != available_models_.end())
        it->second.is_downloading = downloading;
}

// The catalogue is updated before the event goes out, so a listener that asks for the model at
// once finds it downloaded. The claim goes in between, which lets waiting cancel or delete calls
// continue.
void ModelManager::finish_download(const std::string& model_id) {
    {
        std::lock_guard lock(models_mutex_);
        if (auto it = available_models_.find(model_id); it != available_models_.end()) {
            it->second.is_downloaded = true;
            it->second.is_downloading = false;
            it->second.partial_size = 0;
        }
    }
    unregister_cancel_flag(model_id);
    events::emit_model_download_complete(app_, model_id);
}

// Ends the claim on the id. From here on a new download may start, so the files must be closed and
// cleaned up before this call.
void ModelManager::unregister_cancel_flag(const std::string& model_id) {
    {
        std::lock_guard lock(cancel_flags_->mutex);
        cancel_flags_->flags.erase(model_id);
    }
    cancel_flags_->ended.notify_all();
}

MonotonicClock ModelManager::clock() const {
    return options_.monotonic_clock ? options_.monotonic_clock
                                    : MonotonicClock([] { return std::chrono::steady_clock::now(); });
}

void ModelManager::unmark_extracting(const std::string& model_id) {
    std::lock_guard lock(extracting_models_->mutex);
    extracting_models_->ids.erase(model_id);
}

// Keeps the partial file for a later resume; failures that make it useless have removed it
// already. The claim is given up last, so no new download of the id can start while the extraction
// folder is still being removed.
void ModelManager::clear_failed_download(const ModelInfo& info) {
    set_downloading(info.id, false);
    if (info.is_directory) {
        std::error_code ignored;
        fs::remove_all(models_dir_ / (info.filename + kExtractingSuffix), ignored);
    }
    unmark_extracting(info.id);
    unregister_cancel_flag(info.id);
}

// Blocks until the download is over. A cancelled download also returns success, without a
// completion event, so success alone does not mean that the model is there.
Status ModelManager::download_model(const std::string& model_id) {
    const auto info = get_model_info(model_id);
    if (!info) return err(fmt::format("Model not found: {}", model_id));
    if (!info->url && !fetched_by_engine(*info)) return err("No download URL for model");

    // The engine already holds a complete copy, so only the flags need refreshing.
    if (fetched_by_engine(*info) && transducer_models_present()) {
        update_download_status();
        return {};
    }
    const fs::path model_path = models_dir_ / info->filename;
    const fs::path partial_path = models_dir_ / (info->filename + kPartialSuffix);
    // The finished model is in place, so there is nothing to fetch. A leftover partial file would
    // still make resolve_model_path refuse the model, hence the removal.
    if (info->url && path_exists(model_path)) {
        // A second writer would corrupt the partial file of a download still running.
        bool running = false;
        {
            std::lock_guard lock(cancel_flags_->mutex);
            running = cancel_flags_->flags.contains(model_id);
        }
        if (!running) {
            std::error_code ignored;
            fs::remove(partial_path, ignored);
        }
        update_download_status();
        return {};
    }

    // Claimed before anything touches the partial file: two writers would corrupt it.
    auto cancel_flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(cancel_flags_->mutex);
        // emplace tests and claims in one step under the lock, so of two simultaneous calls for
        // one id exactly one gets through.
        if (!cancel_flags_->flags.emplace(model_id, cancel_flag).second)
            return err(fmt::format("Model is already downloading: {}", model_id));
    }
    set_downloading(model_id, true);

    auto result = info->url ? run_download(*info, cancel_flag) : run_transducer_download(*info, cancel_flag);
    // Only errors are cleaned up here; on completion or cancellation the run functions clear the
    // flag and the claim themselves.
    if (!result) {
        log::error(kTarget, "Download of model {} from {} failed: {}", model_id, download_address(*info), result.error());
        clear_failed_download(*info);
    }
    return result;
}

Status ModelManager::run_transducer_download(const ModelInfo& info,
                                             const std::shared_ptr<std::atomic<bool>>& cancel_flag) {
    const std::string& model_id = info.id;
    log::info(kTarget, "Starting download of model {} from {}", model_id, download_address(info));
    const MonotonicClock now = clock();
    DownloadProgress progress{model_id, 0, 0, 0.0};
    std::optional<std::chrono::steady_clock::time_point> last_event;
    const TransducerFetchProgress on_progress = [&](std::uint64_t received, std::uint64_t total) {
        // Read on every call, but events are spaced by kProgressInterval. Nothing is sent while
        // the total is still 0, nor when the clock has not moved past the last event.
        const auto at = now();
        // The first figures once the listing is in, then at most one event per interval.
        const bool first = !last_event && total > 0;
        if (first || (last_event && at > *last_event && at - *last_event >= kProgressInterval)) {
            progress.downloaded = received;
            progress.total = total;
            // 50 of 200 bytes give 25.0; an unknown total gives 0 instead of a division by zero.
            progress.percentage = total > 0 ? static_cast<double>(received) * 100.0 / static_cast<double>(total) : 0.0;
            emit_progress(app_, progress);
            last_event = at;
        }
        // False asks the fetch to stop, on a cancel as well as when the application shuts down.
        return !(cancel_flag->load() || app_.shutting_down());
    };

    // Starts as an error only to have a value; both branches below replace it. True means
    // complete, false means cancelled.
    Result<bool> fetched = err(std::string());
    if (options_.transducer_fetch) {
        fetched = options_.transducer_fetch(on_progress);
    } else {
        // The engine takes a plain C function, which cannot capture, so the progress handler
        // travels through the user pointer. This struct has to live for the whole call.
        struct Context {
            const TransducerFetchProgress* progress;
        } context{&on_progress};
        char* reason = nullptr;
        const int32_t code = kestrowave_fetch_models(
            [](uint64_t received, uint64_t total, void* user) -> int32_t {
                // The meaning is inverted for the C interface: 0 carries on, 1 stops.
                return (*static_cast<Context*>(user)->progress)(received, total) ? 0 : 1;
            },
            &context, &reason);
        // 1 is a complete fetch and -1 a cancelled one; any other code is a failure, with the
        // engine's reason when it gave one.
        if (code == 1) fetched = true;
        else if (code == -1) fetched = false;
        else fetched = err(std::string(reason ? reason : "The model hub could not be reached"));
        // The text has been copied into the result by now, and free accepts null.
        std::free(reason);
    }
    if (!fetched) return err(fmt::format("Failed to download model: {}", fetched.error()));
    if (!fetched.value()) {
        log::info(kTarget, "Download cancelled for: {}", model_id);
        // A cancel is not an error, so download_model will not clean up: the flag and the claim
        // have to be cleared here.
        set_downloading(model_id, false);
        unregister_cancel_flag(model_id);
        return {};
    }
    // A fetch reported as complete still has to pass the check that update_download_status uses;
    // otherwise the model would show as missing again at the next refresh.
    if (!transducer_models_present()) return err("Failed to download model: the engine's model files are incomplete");

    // The last progress call may have been held back by the interval, so the closing event is
    // raised to the full total.
    progress.downloaded = std::max(progress.downloaded, progress.total);
    progress.percentage = 100.0;
    emit_progress(app_, progress);
    finish_download(model_id);
    log::info(kTarget, "Successfully downloaded model {}", model_id);
    return {};
}

// Fetches into the partial file, continuing from its present size, then checks the length and
// moves the result into place. The callbacks below share this function's locals by reference, so
// their state carries over from the first request to a restarted one.
Status ModelManager::run_download(const ModelInfo& info, const std::shared_ptr<std::atomic<bool>>& cancel_flag) {
    const std::string& model_id = info.id;
    const fs::path model_path = models_dir_ / info.filename;
    const fs::path partial_path = models_dir_ / (info.filename + kPartialSuffix);
    const std::string& url = *info.url;

    std::uint64_t offset = 0;
    if (path_exists(partial_path)) {
        std::error_code ec;
        const auto size = fs::file_size(partial_path, ec);
        if (ec) return err(io_error_text(ec));
        // An empty partial file gives 0, which leads to an ordinary request without a range and a
        // truncating open.
        offset = static_cast<std::uint64_t>(size);
        log::info(kTarget, "Resuming download of model {} from byte {}", model_id, offset);
    } else {
        log::info(kTarget, "Starting fresh download of model {} from {}", model_id, url);
    }

    const MonotonicClock clock = this->clock();
    DownloadProgress progress{model_id, 0, 0, 0.0};
    // Twice the catalogue's size; an entry without a size has no bound.
    const std::uint64_t max_bytes = info.size_mb * kBytesPerMb * kSizeMargin;
    const std::string too_large = fmt::format("Download too large: more than {} bytes for a model of {} MB", max_bytes,
                                              info.size_mb);
    // Kept apart from the error text because the clean-up differs: the partial file of an
    // oversized body is removed, while other broken transfers keep theirs.
    bool oversized = false;
    // A cancel right at the end leaves a partial file that is already whole; the server then
    // refuses the range with 416 and names the length.
    bool already_whole = false;
    auto percentage = [&progress] {
        return progress.total > 0 ? static_cast<double>(progress.downloaded) * 100.0 / static_cast<double>(progress.total)
                                  : 0.0;
    };
    std::chrono::steady_clock::time_point last_event;
    OutputFile file;
    std::optional<std::string> open_error;

    FetchCallbacks callbacks;
    callbacks.should_stop = [&] { return cancel_flag->load() || app_.shutting_down(); };
    callbacks.on_head = [&](const ResponseHead& head) {
        if (offset > 0 && head.status == 416) {
            if (head.content_range && content_range_length(*head.content_range) == offset) {
                already_whole = true;
                return HeadDecision::Reject;
            }
            return HeadDecision::Restart;
        }
        if (offset > 0) {
            // A 200 answer carries the whole body from byte 0; appending it to the existing bytes
            // would spoil the file.
            const bool ignores_range = head.status == 200;
            // A range that starts elsewhere would be appended at the wrong place.
            const bool wrong_start =
                head.status == 206 && (!head.content_range || content_range_start(*head.content_range) != offset);
            if (ignores_range || wrong_start) return HeadDecision::Restart;
        }
        // Refused before the file is opened, so an error page never lands in the partial file and
        // an earlier part is kept.
        if (head.status < 200 || head.status > 299) return HeadDecision::Reject;
        // On a resume the declared length covers only the remainder, so the bytes on disk are
        // added. For a 31 MB entry the limit is 65011712 bytes. A body without a declared length
        // is caught in on_chunk.
        if (max_bytes > 0 && head.content_length && offset + *head.content_length > max_bytes) {
            oversized = true;
            return HeadDecision::Reject;
        }
        // Without a declared length the total stays unknown, also on a resume: a made-up total
        // would fail the size check of a body that arrived whole.
        progress.total = head.content_length ? offset + *head.content_length : 0;
        progress.downloaded = offset;
        // Opened only now that the answer fits: a fresh start truncates, a resume appends at
        // exactly the offset checked above.
        if (auto opened = file.open(partial_path, offset > 0); !opened) {
            open_error = opened.error();
            return HeadDecision::Reject;
        }
        progress.percentage = percentage();
        last_event = clock();
        emit_progress(app_, progress);
        return HeadDecision::Accept;
    };
    // Runs after network reads, so received bytes do not sit in memory while the server is quiet.
    callbacks.between_reads = [&] { return file.flush(); };
    callbacks.on_chunk = [&](std::span<const char> chunk) -> Status {
        // Tested before the write, so the file does not grow past the limit even when the server
        // declared no length or a wrong one.
        if (max_bytes > 0 && progress.downloaded + chunk.size() > max_bytes) {
            oversized = true;
            return err(too_large);
        }
        if (auto written = file.write(chunk); !written) return written;
        // Counted once OutputFile has taken the chunk; some of these bytes may still be in its
        // buffer rather than on disk.
        progress.downloaded += chunk.size();
        const auto now = clock();
        if (now > last_event && now - last_event >= kProgressInterval) {
            progress.percentage = percentage();
            emit_progress(app_, progress);
            last_event = now;
        }
        return {};
    };

    HttpClient client;
    auto outcome = client.get(url, offset > 0 ? std::optional<std::uint64_t>(offset) : std::nullopt, callbacks);
    if (outcome.end == FetchEnd::Restart) {
        log::warn(kTarget, "Server doesn't support range requests for model {}, restarting download", model_id);
        // Must be reset before the second request: on_head reads offset by reference, and with 0
        // it accepts a 200 answer, opens the file truncating and cannot ask for another restart.
        offset = 0;
        std::error_code ignored;
        fs::remove(partial_path, ignored);
        outcome = client.get(url, std::nullopt, callbacks);
    }

    switch (outcome.end) {
        case FetchEnd::Stopped:
            // Writes the gathered bytes and closes the file before the claim is given up, so a
            // resume finds everything and a waiting delete does not race with a writer.
            file.close();
            log::info(kTarget, "Download cancelled for: {}", model_id);
            set_downloading(model_id, false);
            unregister_cancel_flag(model_id);
            return {};
        case FetchEnd::Rejected:
            if (already_whole) {
                log::info(kTarget, "The partial download of model {} is already complete", model_id);
                // Leaves the switch for the normal finish. With both figures set to the file's
                // size, the length check below passes and the file is moved or unpacked as usual.
                progress.total = progress.downloaded = offset;
                break;
            }
            if (open_error) return err(*open_error);
            if (oversized) return err(too_large);
            // The head is present here, because a rejection can only come from on_head after the
            // final head arrived.
            return err(fmt::format("Failed to download model: HTTP {}", http::status_text(outcome.head->status)));
        case FetchEnd::Restart:  // not asked for without a range
        case FetchEnd::Failed:
            // Keeping this file would make the next attempt resume a body that is already refused.
            if (oversized) {
                file.close();
                std::error_code ignored;
                fs::remove(partial_path, ignored);
            }
            // The partial file stays for a resume. OutputFile's destructor writes the rest and
            // closes it on the way out, before download_model gives up the claim.
            return err(outcome.error);
        case FetchEnd::Completed: break;
    }

    // close() would hide a failed write such as a full disk, so the last block is written here,
    // where the error still counts. If the file was never opened, nothing is gathered and this
    // does nothing.
    if (auto flushed = file.flush(); !flushed) return flushed;
    // Without a declared length the end of the body is the only sign of completeness, so the last
    // event says 100.
    if (progress.total == 0) progress.percentage = 100.0;
    else progress.percentage = percentage();
    emit_progress(app_, progress);
    file.close();

    // With a total of 0 there is nothing to compare against. A mismatch removes the file, so the
    // next attempt starts fresh instead of resuming from doubtful bytes.
    if (progress.total > 0) {
        std::error_code ec;
        const auto size = fs::file_size(partial_path, ec);
        if (ec) return err(io_error_text(ec));
        if (static_cast<std::uint64_t>(size) != progress.total) {
            std::error_code ignored;
            fs::remove(partial_path, ignored);
            return err(fmt::format("Download incomplete: expected {} bytes, got {} bytes", progress.total,
                                   static_cast<std::uint64_t>(size)));
        }
    }

    if (info.is_directory) {
        if (auto unpacked = unpack_model(info, partial_path); !unpacked) return unpacked;
    } else {
        std::error_code ec;
        // A rename within one folder replaces the name in a single step, so a half-written file
        // never appears under the model's own name.
        fs::rename(partial_path, model_path, ec);
        if (ec) return err(io_error_text(ec));
    }

    finish_download(model_id);
    log::info(kTarget, "Successfully downloaded model {} to {}", model_id, format::path(model_path));
    return {};
}

// Unpacks beside the final folder and renames at the end. Errors that return without cleaning up
// rely on download_model, whose clear_failed_download removes the temporary folder and the
// extraction mark.
Status ModelManager::unpack_model(const ModelInfo& info, const fs::path& partial_path) {
    const std::string& model_id = info.id;
    {
        // Marked before the folder exists; otherwise a status refresh on another thread could take
        // it for a leftover and delete it.
        std::lock_guard lock(extracting_models_->mutex);
        extracting_models_->ids.insert(model_id);
    }
    events::emit_model_extraction_started(app_, model_id);
    log::info(kTarget, "Extracting archive for directory-based model: {}", model_id);

    const fs::path temp_dir = models_dir_ / (info.filename + kExtractingSuffix);
    const fs::path final_dir = models_dir_ / info.filename;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(temp_dir, ec))) fs::remove_all(temp_dir, ec);
    fs::create_directories(temp_dir, ec);
    if (ec) return err(io_error_text(ec));

    // The unpacking limit follows from this size: an archive of 30000000 bytes may unpack to
    // 480000000.
    const std::uint64_t archive_size = fs::file_size(partial_path, ec);
    if (ec) return err(io_error_text(ec));

    if (auto unpacked = unpack_tar_gz(partial_path, temp_dir, archive_size * kMaxUnpackRatio); !unpacked) {
        const std::string text = fmt::format("Failed to extract archive: {}", unpacked.error());
        std::error_code ignored;
        fs::remove_all(temp_dir, ignored);
        // Resuming a download that will not unpack would only ask for bytes past its end.
        fs::remove(partial_path, ignored);
        unmark_extracting(model_id);
        events::emit_model_extraction_failed(app_, model_id, text);
        return err(text);
    }

    std::vector<fs::path> folders;
    {
        fs::directory_iterator it(temp_dir, ec);
        if (ec) return err(io_error_text(ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return err(io_error_text(ec));
            std::error_code type_ec;
            // The link itself is examined, not what it points to, so only real folders are
            // counted. Plain files at the top are not counted.
            if (it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec) folders.push_back(it->path());
        }
        if (ec) return err(io_error_text(ec));
    }

    // Renaming a folder onto one that is not empty fails, so an old copy is removed first. It runs
    // only after the archive has unpacked, so a bad archive leaves the old copy alone.
    auto clear_final = [&]() -> Status {
        std::error_code remove_ec;
        if (fs::exists(fs::symlink_status(final_dir, remove_ec))) {
            fs::remove_all(final_dir, remove_ec);
            if (remove_ec) return err(io_error_text(remove_ec));
        }
        return {};
    };
    if (auto cleared = clear_final(); !cleared) return cleared;
    // A single top-level folder is taken as the model and moved up one level, so "pack/a.bin" ends
    // up as a.bin directly in the final folder. With none or several, the temporary folder itself
    // becomes the model.
    if (folders.size() == 1) {
        fs::rename(folders.front(), final_dir, ec);
        if (ec) return err(io_error_text(ec));
        std::error_code ignored;
        fs::remove_all(temp_dir, ignored);
    } else {
        fs::rename(temp_dir, final_dir, ec);
        if (ec) return err(io_error_text(ec));
    }

    log::info(kTarget, "Successfully extracted archive for model: {}", model_id);
    // The temporary folder has been moved or removed by now, so a refresh no longer needs to be
    // kept away from it.
    unmark_extracting(model_id);
    events::emit_model_extraction_completed(app_, model_id);
    std::error_code ignored;
    // Has to go before the model can be used, as resolve_model_path refuses a model with a partial
    // file. A failure here is ignored; a later download_model call tries the removal again.
    fs::remove(partial_path, ignored);
    return {};
}

// ---- cancellation and deletion

bool ModelManager::stop_running_download(const std::string& model_id) {
    // Sets the cancel flag and waits up to kCancelWait for the download to give up its claim.
    // wait_for releases the mutex while waiting, which unregister_cancel_flag needs to erase the
    // entry.
    std::unique_lock lock(cancel_flags_->mutex);
    const auto it = cancel_flags_->flags.find(model_id);
    if (it == cancel_flags_->flags.end()) return false;
    // A copy of the shared pointer identifies this very download: if another one claims the id in
    // the meantime, its flag differs and the wait ends.
    const auto flag = it->second;
    flag->store(true);
    log::info(kTarget, "Cancellation flag set for: {}", model_id);
    // Until the download has let go of its files, a new download of the id would be refused
    // and a delete would remove a file that is still being written.
    const bool ended = cancel_flags_->ended.wait_for(lock, kCancelWait, [&] {
        const auto now = cancel_flags_->flags.find(model_id);
        return now == cancel_flags_->flags.end() || now->second != flag;
    });
    if (!ended) log::warn(kTarget, "The download of {} has not ended {} s after its cancel", model_id, kCancelWait.count());
    // True means that a download was found, not that it has ended; after a time-out it may still
    // be running.
    return true;
}

// Must not be called on the thread that runs the download, which would wait for itself until the
// time-out. The refresh picks up the size of the partial file kept for a resume, and the cancelled
// event goes out even if nothing was running.
void ModelManager::cancel_download(const std::string& model_id) {
    log::debug(kTarget, "ModelManager: cancel_download called for: {}", model_id);
    if (!stop_running_download(model_id)) log::warn(kTarget, "No active download found for: {}", model_id);
    set_downloading(model_id, false);
    update_download_status();
    events::emit_model_download_cancelled(app_, model_id);
    log::info(kTarget, "Download cancellation initiated for: {}", model_id);
}

// Stops a running download first and only then looks at the disk, so that a file finished in the
// meantime is deleted too.
Status ModelManager::delete_model(const std::string& model_id) {
    log::debug(kTarget, "ModelManager: delete_model called for: {}", model_id);
    const auto info = get_model_info(model_id);
    if (!info) return err(fmt::format("Model not found: {}", model_id));
    log::debug(kTarget, "ModelManager: Found model info: {}", debug_text(*info));
    if (stop_running_download(model_id)) log::info(kTarget, "Stopped the running download of {} before deleting", model_id);

    const fs::path model_path = models_dir_ / info->filename;
    const fs::path partial_path = models_dir_ / (info->filename + kPartialSuffix);
    log::debug(kTarget, "ModelManager: Model path: {}", format::path(model_path));
    log::debug(kTarget, "ModelManager: Partial path: {}", format::path(partial_path));

    bool deleted = false;
    std::error_code ec;
    // Follows links, so a dangling link counts as no model.
    const auto status = fs::status(model_path, ec);
    const bool model_exists = !ec && fs::exists(status);
    if (info->is_directory) {
        if (model_exists && fs::is_directory(status)) {
            log::info(kTarget, "Deleting model directory at: {}", format::path(model_path));
            fs::remove_all(model_path, ec);
            if (ec) return err(io_error_text(ec));
            log::info(kTarget, "Model directory deleted successfully");
            deleted = true;
        }
    } else if (model_exists) {
        log::info(kTarget, "Deleting model file at: {}", format::path(model_path));
        // Removed as a file: a folder in its place is refused by the file system, not emptied.
        if (::unlink(model_path.c_str()) != 0) return err(io_error_text(std::error_code(errno, std::system_category())));
        log::info(kTarget, "Model file deleted successfully");
        deleted = true;
    }

    // A partial file is enough for the call to succeed, which is how an unfinished download is
    // discarded. The error below is given only when neither the model nor a part of it was found.
    if (path_exists(partial_path)) {
        log::info(kTarget, "Deleting partial file at: {}", format::path(partial_path));
        if (::unlink(partial_path.c_str()) != 0)
            return err(io_error_text(std::error_code(errno, std::system_category())));
        log::info(kTarget, "Partial file deleted successfully");
    } else if (!deleted) {
        return err("No model files found to delete");
    }

    // A custom entry existed only because its file was found, so it leaves the catalogue with it.
    // Built-in entries stay and are refreshed, ready to be downloaded again.
    if (info->is_custom) {
        std::lock_guard lock(models_mutex_);
        available_models_.erase(model_id);
        log::debug(kTarget, "ModelManager: removed custom model from available models");
    } else {
        update_download_status();
        log::debug(kTarget, "ModelManager: download status updated");
    }
    // Sent after the catalogue has changed, so a listener that reads the list sees the new state.
    events::emit_model_deleted(app_, model_id);
    return {};
}

}  // namespace sorvi::managers

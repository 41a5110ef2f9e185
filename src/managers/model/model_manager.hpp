#pragma once
// The catalogue of speech models: four built-in entries plus the custom Whisper files found in
// the "models" folder of the application data directory, and the download state of each entry
// as the folder shows it. Built once at start-up and shared as managed state:
//     auto models = managers::ModelManager::create(app);   // an error stops start-up
//     app.manage(*models);
// Every accessor copies out under the catalogue lock; no reference into the catalogue escapes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "managers/model/model_info.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::managers {

// The download server's base address when neither the options nor SORVI_MODEL_BASE_URL give one.
inline constexpr const char* kDefaultModelBaseUrl = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
inline constexpr const char* kModelBaseUrlVariable = "SORVI_MODEL_BASE_URL";

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Hears the bytes of a transducer model fetch so far and the total (0 while unknown); answers
// whether to go on.
using TransducerFetchProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;
// Fetches the transducer engine's model: true when it is complete, false when `progress` asked
// to stop, or the reason it failed.
using TransducerFetch = std::function<Result<bool>(const TransducerFetchProgress& progress)>;

struct ModelManagerOptions {
    // Prefixed to each built-in entry's download path. None: the environment variable
    // SORVI_MODEL_BASE_URL when set and not empty, else kDefaultModelBaseUrl.
    std::optional<std::string> download_base_url;
    // Whether the on-device transducer engine has its model on this machine; the catalogue
    // entry it runs counts as downloaded only then. Empty: the engine's kestrowave_models_present.
    std::function<bool()> transducer_models_present;
    // How the transducer engine's entry is downloaded. Empty: the engine's kestrowave_fetch_models.
    TransducerFetch transducer_fetch;
    // The clock that spaces progress events. Empty: std::chrono::steady_clock.
    MonotonicClock monotonic_clock;
};

// Events of a download, and the least time between two progress events.
inline constexpr const char* kDownloadProgressEvent = "model-download-progress";
inline constexpr const char* kDownloadCompleteEvent = "model-download-complete";
inline constexpr const char* kExtractionStartedEvent = "model-extraction-started";
inline constexpr const char* kExtractionCompletedEvent = "model-extraction-completed";
inline constexpr const char* kExtractionFailedEvent = "model-extraction-failed";
inline constexpr const char* kDownloadCancelledEvent = "model-download-cancelled";
inline constexpr const char* kModelDeletedEvent = "model-deleted";
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// The payload of "model-download-progress".
struct DownloadProgress {
    std::string model_id;
    std::uint64_t downloaded = 0;  // bytes in the partial file, a resumed part included
    std::uint64_t total = 0;       // bytes expected in all; 0 when unknown
    double percentage = 0.0;       // 100 in the last event of a download of unknown length

    bool operator==(const DownloadProgress&) const = default;
};
void to_json(nlohmann::ordered_json& out, const DownloadProgress& progress);
void to_json(nlohmann::json& out, const DownloadProgress& progress);

// One cancellation flag per running download, set by a cancel request and polled by the download.
// A download's flag is removed when it has ended; `ended` is notified then.
struct DownloadCancelFlags {
    std::mutex mutex;
    std::condition_variable ended;
    std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> flags;
};

// How long a cancel waits for its download to let go of its files; a transfer sees the request
// within about a second, so this is only a bound for a stuck one.
inline constexpr std::chrono::seconds kCancelWait{30};

// Ids whose archive is being unpacked right now; their ".extracting" folders are not leftovers.
struct ExtractingModels {
    std::mutex mutex;
    std::unordered_set<std::string> ids;
};

class ModelManager {
public:
    // Creates the models folder, builds the catalogue (built-in entries, then custom Whisper files),
    // copies a bundled "ggml-small.bin" from the resources into the folder when it is not there,
    // refreshes the download state and makes sure `selected_model` names a catalogue entry,
    // choosing a downloaded one when it is empty. Errors: "Failed to get app data dir: <reason>",
    // or the file-system error of creating the folder or copying the bundled model.
    // `app` must outlive the manager (the manager lives in its managed state).
    static Result<std::shared_ptr<ModelManager>> create(shell::AppHandle& app, ModelManagerOptions options = {});

    // Recomputes `is_downloaded`, `is_downloading` and `partial_size` of every entry from the
    // models folder, removing ".extracting" folders that no running extraction owns. Never fails.
    void update_download_status();

    // Downloads the model into the models folder: resumes a ".partial" file with a range request,
    // reports progress, stops early (successfully, keeping the partial file) when cancelled, checks
    // the received length and renames the file into place, or unpacks a folder model's archive
    // (removing the download when it will not unpack). The transducer engine's entry is fetched
    // by the engine itself, with the same events. A body larger than twice the catalogue's size
    // is refused and removed. Blocks for the whole transfer: run it on blocking threads. Succeeds
    // at once when the model is already in place. Errors: "Model not found: <id>",
    // "No download URL for model", "Model is already downloading: <id>",
    // "Failed to download model: HTTP <status> <reason>", "Failed to download model: <engine's reason>",
    // "Download incomplete: expected <n> bytes, got <m> bytes", "Download too large: ...",
    // "Failed to extract archive: <reason>", the HTTP client's or the file system's error text.
    // Every failure is logged with the address. After any failure the entry is no longer
    // downloading and the id can be downloaded again.
    Status download_model(const std::string& model_id);
    // Asks a running download of the id to stop and waits until it has ended (its partial file
    // closed, the id free for a new download), refreshes the catalogue and emits
    // "model-download-cancelled". Never fails; without a running download it only logs.
    void cancel_download(const std::string& model_id);
    // Ends a running download of the model first (as cancel_download, without its event), then
    // removes the model's file or folder and its ".partial" file, then refreshes the catalogue
    // (built-in entries) or drops the entry (custom ones) and emits "model-deleted".
    // Errors: "Model not found: <id>", "No model files found to delete", the file-system error.
    Status delete_model(const std::string& model_id);

    // A copy of the entry, or none for an id the catalogue does not hold.
    std::optional<ModelInfo> get_model_info(const std::string& model_id) const;
    // Copies of every entry, in the catalogue's own order (no order is promised).
    std::vector<ModelInfo> get_available_models() const;
    // The path the engine reads for a downloaded, complete model. Errors: "Model not found: <id>",
    // "Model not available: <id>", "Model is currently downloading: <id>",
    // "Complete model directory not found: <id>", "Complete model file not found: <id>".
    Result<std::filesystem::path> resolve_model_path(const std::string& model_id) const;

    const std::filesystem::path& models_dir() const { return models_dir_; }
    const std::shared_ptr<DownloadCancelFlags>& cancel_flags() const { return cancel_flags_; }
    const std::shared_ptr<ExtractingModels>& extracting_models() const { return extracting_models_; }

    using Catalogue = std::map<std::string, ModelInfo>;
    ModelManager(shell::AppHandle& app, std::filesystem::path models_dir, Catalogue catalogue,
                 ModelManagerOptions options = {});

private:
    // Adds an entry for every "*.bin" file of the folder that is not a built-in model file.
    // A folder that cannot be listed is reported; everything else is logged and skipped.
    static Status discover_custom_models(const std::filesystem::path& models_dir, Catalogue& catalogue);
    Status migrate_bundled_model();
    void ensure_selected_model();
    // The transfer and installation steps of download_model, after the id was claimed.
    Status run_download(const ModelInfo& info, const std::shared_ptr<std::atomic<bool>>& cancel_flag);
    Status run_transducer_download(const ModelInfo& info, const std::shared_ptr<std::atomic<bool>>& cancel_flag);
    // Sets the stop flag of a running download of the id and waits until it has ended; false
    // when none runs.
    bool stop_running_download(const std::string& model_id);
    MonotonicClock clock() const;
    Status unpack_model(const ModelInfo& info, const std::filesystem::path& partial_path);
    // Leaves no trace of a failed download but its ".partial" file.
    void clear_failed_download(const ModelInfo& info);
    void set_downloading(const std::string& model_id, bool downloading);
    void unregister_cancel_flag(const std::string& model_id);
    // Marks the model downloaded, releases its stop flag and announces it; the model's files are in place.
    void finish_download(const std::string& model_id);
    void unmark_extracting(const std::string& model_id);
    bool transducer_models_present() const;

    shell::AppHandle& app_;
    const std::filesystem::path models_dir_;
    const ModelManagerOptions options_;
    mutable std::mutex models_mutex_;  // guards available_models_; may be held while taking extracting_models_
    Catalogue available_models_;
    const std::shared_ptr<DownloadCancelFlags> cancel_flags_ = std::make_shared<DownloadCancelFlags>();
    const std::shared_ptr<ExtractingModels> extracting_models_ = std::make_shared<ExtractingModels>();
};

// The four built-in entries, download addresses formed with `download_base_url`.
std::vector<ModelInfo> builtin_models(const std::string& download_base_url);

// The display name of a custom model id: "-" and "_" become spaces, each word gets an upper-case
// first character ("my_custom-model" gives "My Custom Model").
std::string custom_model_name(const std::string& id);

}  // namespace sorvi::managers

#pragma once
// Fetches a model repository from the model hub into a local folder and loads its compiled
// models. One request at a time, through one process-wide session on libcurl with a shared
// connection cache. Listings and files are checked before anything is written: paths must be
// plain relative paths inside the repository folder, each file arrives whole in a 0600 temporary
// file and is renamed into place, and the hub token only travels to the hub's own host over
// https (or plain http on a loopback host).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "kestrowave/ml/model.hpp"
#include "kestrowave/models/model_names.hpp"

namespace kestrowave {

struct ModelHubDownloadError {
    enum class Case { rateLimited, downloadFailed, modelNotFound, invalidResponse, platform };
    Case kind;
    std::int64_t status = 0;  // rateLimited
    // rateLimited: the message; downloadFailed and modelNotFound: the path; platform: the error's own text.
    std::string text;
    std::string underlying;  // downloadFailed: the cause's text

    static ModelHubDownloadError rateLimited(std::int64_t status, std::string message) {
        return {Case::rateLimited, status, std::move(message), {}};
    }
    static ModelHubDownloadError downloadFailed(std::string path, std::string cause) {
        return {Case::downloadFailed, 0, std::move(path), std::move(cause)};
    }
    static ModelHubDownloadError modelNotFound(std::string path) { return {Case::modelNotFound, 0, std::move(path), {}}; }
    static ModelHubDownloadError invalidResponse() { return {Case::invalidResponse, 0, {}, {}}; }
    // An error of the platform (transport, file system, JSON, addresses, model loading), passed on as it is.
    static ModelHubDownloadError platform(std::string description) {
        return {Case::platform, 0, std::move(description), {}};
    }

    std::string errorDescription() const;
};

namespace DownloadUtils {

enum class DownloadPhaseKind { listing, downloading, compiling };
struct DownloadPhase {
    DownloadPhaseKind kind = DownloadPhaseKind::listing;
    std::int64_t completedFiles = 0;  // downloading
    std::int64_t totalFiles = 0;      // downloading
    std::string modelName;            // compiling
};
struct DownloadProgress {
    double fractionCompleted = 0;
    DownloadPhase phase;
};
using ProgressHandler = std::function<void(const DownloadProgress&)>;

struct DownloadConfig {
    double timeout = 1800;
    static DownloadConfig defaultConfig() { return {}; }
};

// Limits on what a hub listing may make the walk do.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;  // listing (and vocabulary) bodies
inline constexpr int kMaxListingDepth = 16;
inline constexpr std::size_t kMaxListingEntries = 20000;
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxComponentBytes = 255;
inline constexpr int kMaxRedirects = 10;
inline constexpr long kIdleTimeoutSeconds = 1800;

struct HubResponse {
    long status = 0;
    std::string body;
    std::optional<std::int64_t> contentLength;
    std::string effectiveURL;
};

// The process-wide connection to the hub: one connection cache, TLS verification on, the proxy
// of each scheme fixed when the session is made (none: an explicit empty proxy), a connect
// time-out and an idle time-out of 1800 s (a slow but moving transfer is never cut).
class HubSession {
public:
    // Reads the proxies from the environment (ModelRegistry::proxyConfiguration).
    HubSession();
    explicit HubSession(std::optional<ProxySettings> proxies);
    ~HubSession();
    HubSession(const HubSession&) = delete;
    HubSession& operator=(const HubSession&) = delete;

    const std::optional<ProxySettings>& proxies() const { return proxies_; }

    // GET `url` with the hub token where it may go, following redirects by the rules above. The
    // body goes to `sink` (return false to stop: the transfer then fails); nothing is logged.
    using Sink = std::function<bool(const char* data, std::size_t size)>;
    sorvi::Result<HubResponse, ModelHubDownloadError> get(const std::string& url, const Sink& sink);
    // The same, the body in memory, at most `limit` bytes (more: invalidResponse).
    sorvi::Result<HubResponse, ModelHubDownloadError> getBody(const std::string& url, std::size_t limit = kMaxBodyBytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::optional<ProxySettings> proxies_;
};

HubSession& sharedSession();

// The value of the first of "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN" that
// is set (an empty value too), read afresh.
std::optional<std::string> hubToken();

// Loads a compiled model folder with the given units.
using ModelLoader = std::function<Result<ModelRef>(const std::filesystem::path& folder, ComputeUnits)>;
using ModelMap = std::map<std::string, ModelRef>;
// The model layer's loader: the folder's model.onnx on ONNX Runtime.
ModelLoader compiledModelLoader();

struct ListedFile {
    std::string path;
    std::int64_t size = -1;
    bool operator==(const ListedFile&) const = default;
};

// Fetches the repository when a required model is missing, checks each named model folder
// (a folder holding "coremldata.bin") and loads it; a failed attempt deletes the repository
// folder and tries once more.
sorvi::Result<ModelMap, ModelHubDownloadError> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                          const std::filesystem::path& directory, ComputeUnits units,
                                                          const std::optional<std::string>& variant,
                                                          const ProgressHandler& progress,
                                                          const ModelLoader& loader = compiledModelLoader(),
                                                          HubSession& session = sharedSession());

// Lists the repository (only folders that lead to a required model) and fetches each listed
// file that is not yet on disk into directory/<folder name>.
sorvi::Result<void, ModelHubDownloadError> downloadRepo(Repo repo, const std::filesystem::path& directory,
                                                               const std::optional<std::string>& variant,
                                                               const ProgressHandler& progress,
                                                               HubSession& session = sharedSession());

// One request, the body and the answer whatever its status.
sorvi::Result<HubResponse, ModelHubDownloadError> fetchWithAuth(const std::string& url,
                                                                HubSession& session = sharedSession());
// Up to `maxAttempts` requests (at least one) until one answers 2xx; waits minBackoff × 2^(a−1)
// before attempt a + 1.
sorvi::Result<std::string, ModelHubDownloadError> fetchModelHubFile(const std::string& url, int maxAttempts,
                                                                    std::chrono::duration<double> minBackoff,
                                                                    HubSession& session = sharedSession());
// Lists one folder of the repository recursively and fetches all its files.
sorvi::Result<void, ModelHubDownloadError> downloadSubdirectory(Repo repo, const std::string& subdirectory,
                                                                const std::filesystem::path& directory,
                                                                const ProgressHandler& progress,
                                                                HubSession& session = sharedSession());
void clearModelCache(Repo repo, const std::filesystem::path& directory);
void clearAllModelCaches();

// The engine's model cache folder: $XDG_DATA_HOME/Kestrowave/Models (~/.local/share when unset).
std::filesystem::path modelCacheRoot();

// Whether a listed path may become a local path: relative, "/"-separated, non-empty components
// that are not "." or "..", no backslash, NUL or control character, within the length limits.
bool isSafeRelativePath(const std::string& path);
// Each "/"-separated segment percent-encoded (unreserved characters kept).
std::string encodePath(const std::string& path);

}  // namespace DownloadUtils

}  // namespace kestrowave

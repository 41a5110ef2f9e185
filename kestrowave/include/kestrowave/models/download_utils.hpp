#pragma once
// Fetches a model repository from the model hub into a local folder and loads its compiled
// models. One request at a time, through one process-wide session on libcurl with a shared
// connection cache. Listings and files are checked before anything is written: paths must be
// plain relative paths inside the repository folder, each file arrives whole in a 0600 temporary
// file (never longer than the listing says) and is renamed into place, and the hub token only
// travels to the hub's own host over https (or plain http to a loopback address). A repository
// is fetched into a staging folder beside its folder and takes its place only once complete, so
// a copy already on disk is never lost to a download that fails.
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
    enum class Case { rateLimited, downloadFailed, modelNotFound, invalidResponse, platform, cancelled };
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
    // The caller's stop check asked to stop.
    static ModelHubDownloadError cancelled() { return {Case::cancelled, 0, {}, {}}; }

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
    // While downloading: bytes of the listed files on disk so far, and the sizes the listing
    // gives added up (0 before the listing has arrived).
    std::int64_t bytesReceived = 0;
    std::int64_t bytesTotal = 0;
};
using ProgressHandler = std::function<void(const DownloadProgress&)>;
// Asked between chunks and while a transfer waits for data; true ends the download with
// `cancelled`, keeping the files that arrived whole for the next attempt.
using StopCheck = std::function<bool()>;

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
// A file the listing gives no size for may not grow beyond this.
inline constexpr std::int64_t kMaxUnlistedFileBytes = std::int64_t{4} << 30;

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
    // body goes to `sink` with the response's status (return false to stop: the transfer then
    // fails); nothing is logged.
    // Failures of the transfer carry the network library's own description ("Could not resolve
    // host: ..."); a `stop` that answers true ends the request with `cancelled`.
    using Sink = std::function<bool(long status, const char* data, std::size_t size)>;
    sorvi::Result<HubResponse, ModelHubDownloadError> get(const std::string& url, const Sink& sink,
                                                          const StopCheck& stop = {});
    // The same, the body in memory, at most `limit` bytes (more: invalidResponse).
    sorvi::Result<HubResponse, ModelHubDownloadError> getBody(const std::string& url, std::size_t limit = kMaxBodyBytes,
                                                              const StopCheck& stop = {});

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
// (a folder holding "coremldata.bin") and loads it. After a failed attempt the repository is
// fetched afresh and replaces the folder only once complete, then loaded once more; when that
// fetch fails, the folder stays as it was and the fetch's error is the result.
sorvi::Result<ModelMap, ModelHubDownloadError> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                          const std::filesystem::path& directory, ComputeUnits units,
                                                          const std::optional<std::string>& variant,
                                                          const ProgressHandler& progress,
                                                          const ModelLoader& loader = compiledModelLoader(),
                                                          HubSession& session = sharedSession());

// Lists the repository (only folders that lead to a required model) and fetches every listed
// file into the staging folder directory/.<folder name>.download (a file already there from an
// earlier attempt, of the listed size, is kept). Once all have arrived and the required models
// are there, the staging folder replaces directory/<folder name>; before that, nothing of that
// folder is touched. Progress reports bytes over the listing's total.
sorvi::Result<void, ModelHubDownloadError> downloadRepo(Repo repo, const std::filesystem::path& directory,
                                                               const std::optional<std::string>& variant,
                                                               const ProgressHandler& progress,
                                                               HubSession& session = sharedSession(),
                                                               const StopCheck& stop = {});
// The staging folder of downloadRepo for a repository.
std::filesystem::path stagingFolder(Repo repo, const std::filesystem::path& directory);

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

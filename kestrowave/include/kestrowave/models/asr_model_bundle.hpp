#pragma once
// Finding, fetching and loading the model bundle: the engine's cache folder, the presence check
// of a repository folder, the download pass and the load of the four compiled models and the
// vocabulary, all through the hub downloader.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "kestrowave/asr/asr_models.hpp"
#include "kestrowave/models/download_utils.hpp"

namespace kestrowave {

struct AsrModelsError {
    enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };
    Case kind;
    std::string text;  // the file name (modelNotFound) or the message
    std::filesystem::path location;  // modelNotFound

    std::string errorDescription() const;
};

// A bundle operation fails with its own error or, unchanged, the downloader's.
using AsrModelsFailure = std::variant<AsrModelsError, ModelHubDownloadError>;
std::string describe(const AsrModelsFailure& failure);

namespace AsrModelsStore {

Repo repoFor(AsrModelVersion version);

// $XDG_DATA_HOME/Kestrowave/Models/<repository folder>; nothing is created.
std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
// The four compiled models and the vocabulary exist in the repository folder beside `folder`
// (`folder` itself when it is named after the repository).
bool modelsExist(const std::filesystem::path& folder, AsrModelVersion version);
ModelConfiguration defaultConfiguration();
// "cpuOnly", ..., "unknown(<n>)".
std::string computeUnitsName(ComputeUnits units);

struct Options {
    DownloadUtils::ProgressHandler progress;
    DownloadUtils::ModelLoader loader = DownloadUtils::compiledModelLoader();
    DownloadUtils::HubSession* session = nullptr;  // nullptr: the shared session
};

// Fetches the repository (unless present, or always with `force`) and checks that each model
// loads with its units. Returns the folder.
sorvi::Result<std::filesystem::path, AsrModelsFailure> download(const std::optional<std::filesystem::path>& to, bool force,
                                                                 AsrModelVersion version, const Options& options = {});
sorvi::Result<AsrModels, AsrModelsFailure> load(const std::filesystem::path& from,
                                                const std::optional<ModelConfiguration>& configuration,
                                                AsrModelVersion version, const Options& options = {});
sorvi::Result<std::map<std::int64_t, std::string>, AsrModelsError> loadVocabulary(const std::filesystem::path& from,
                                                                                  AsrModelVersion version);

}  // namespace AsrModelsStore
}  // namespace kestrowave

#pragma once
// The fixed names that tie the engine to its model repository on the hub and its folder on disk,
// and the hub's address scheme with its environment overrides.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kestrowave {

namespace ModelNames {
namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// The four compiled-model folders (the vocabulary is not among them).
const std::set<std::string>& requiredModels();
}  // namespace ASR
}  // namespace ModelNames

// The hub account that publishes the converted models.
inline constexpr std::string_view kModelOrganisation = "zarn";

enum class Repo { parakeet, parakeetV2 };

std::string repoName(Repo repo);        // "parakeet-tdt-0.6b-v3-coreml"
std::string repoFolderName(Repo repo);  // the local folder: the name
std::string repoRemotePath(Repo repo);  // "zarn/parakeet-tdt-0.6b-v3-coreml"; also the raw value
std::optional<std::string> repoSubPath(Repo repo);

namespace ModelNames {
// The files a repository must provide, whatever the variant.
const std::set<std::string>& requiredModelFiles(Repo repo, const std::optional<std::string>& variant = std::nullopt);
}  // namespace ModelNames

struct ModelRegistryError {
    // The one case, invalidURL, with the joined address.
    std::string url;
    // Any password in the address shows as "***".
    std::string errorDescription() const;
};

struct ProxyEntry {
    std::string host;
    std::int64_t port = 0;
    bool operator==(const ProxyEntry&) const = default;
};

struct ProxySettings {
    std::optional<ProxyEntry> https;
    std::optional<ProxyEntry> http;
    bool operator==(const ProxySettings&) const = default;
};

namespace ModelRegistry {

inline constexpr std::string_view kDefaultBaseURL = "https://huggingface.co";

// "REGISTRY_URL", else "MODEL_REGISTRY_URL" (present wins, even empty), else the hub; read afresh.
std::string baseURL();
// base + "/api/models/" + repoId + "/" + path, checked by the URL parser.
sorvi::Result<std::string, ModelRegistryError> apiModels(std::string_view repoId, std::string_view path);
// base + "/" + repoId + "/resolve/main/" + path, checked by the URL parser.
sorvi::Result<std::string, ModelRegistryError> resolveModel(std::string_view repoId, std::string_view path);
// The proxies of "https_proxy" and "http_proxy", each needing a host and a port; absent when neither
// gives one. Logs each usable and each unusable value.
std::optional<ProxySettings> proxyConfiguration();

}  // namespace ModelRegistry

}  // namespace kestrowave

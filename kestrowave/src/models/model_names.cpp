/*
 * Supplies model repository names and download addresses, and reads the proxy settings. Addresses
 * are joined as plain text from baseURL(), repository and path, then pass through checked(), which
 * has libcurl parse them before a caller gets them. baseURL() and proxyConfiguration() read the
 * environment afresh on each call. Addresses pass through redact_credentials() on their way into
 * error texts and the invalid-proxy warning.
 */
#include "kestrowave/models/model_names.hpp"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include "kestrowave/shared/address_text.hpp"
#include "kestrowave/shared/logging.hpp"

namespace kestrowave {
namespace {

const AppLogger& registry_logger() {
    static const AppLogger logger("ModelRegistry");
    return logger;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// An absent part comes back as an empty string. No default port is filled in, which read_proxy()
// relies on to notice a missing one.
std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

// On success the text is returned exactly as joined, not in libcurl's normalised form; on failure
// it moves into the error.
sorvi::Result<std::string, ModelRegistryError> checked(std::string joined) {
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, joined.c_str(), 0) != CURLUE_OK || url_part(url.get(), CURLUPART_HOST).empty())
        return sorvi::err(ModelRegistryError{std::move(joined)});
    return joined;
}

// An unset variable is silently no proxy, while one that is set but unusable is also logged as a
// warning.
std::optional<ProxyEntry> read_proxy(const char* variable, std::string_view scheme) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return std::nullopt;
    UrlHandle url(curl_url());
    std::optional<ProxyEntry> entry;
    if (url && curl_url_set(url.get(), CURLUPART_URL, value, 0) == CURLUE_OK) {
        const std::string host = url_part(url.get(), CURLUPART_HOST);
        const std::string port = url_part(url.get(), CURLUPART_PORT);
        if (!host.empty() && !port.empty()) entry = ProxyEntry{host, std::strtoll(port.c_str(), nullptr, 10)};
    }
    if (entry)
        registry_logger().info("Configured " + std::string(scheme) + " proxy: " + entry->host + ":" + std::to_string(entry->port));
    else
        registry_logger().warning("Invalid " + std::string(scheme) + " proxy URL: " + redact_credentials(value));
    return entry;
}

}  // namespace

const std::set<std::string>& ModelNames::ASR::requiredModels() {
    static const std::set<std::string> names{std::string(preprocessorFile), std::string(encoderFile),
                                             std::string(decoderFile), std::string(jointFile)};
    return names;
}

// Both arguments are ignored; every repository needs the same files.
const std::set<std::string>& ModelNames::requiredModelFiles(Repo, const std::optional<std::string>&) {
    return ASR::requiredModels();
}

std::string repoName(Repo repo) {
    // Any value other than Repo::parakeet gets the v2 name.
    return repo == Repo::parakeet ? "parakeet-tdt-0.6b-v3-coreml" : "parakeet-tdt-0.6b-v2-coreml";
}
std::string repoFolderName(Repo repo) { return repoName(repo); }
std::string repoRemotePath(Repo repo) { return std::string(kModelOrganisation) + "/" + repoName(repo); }
std::optional<std::string> repoSubPath(Repo) { return std::nullopt; }

std::string ModelRegistryError::errorDescription() const {
    return "Invalid URL construction: " + redact_credentials(url);
}

// REGISTRY_URL takes precedence over MODEL_REGISTRY_URL, and the built-in address is used when
// neither is set.
std::string ModelRegistry::baseURL() {
    if (const char* v = std::getenv("REGISTRY_URL")) return v;
    if (const char* v = std::getenv("MODEL_REGISTRY_URL")) return v;
    return std::string(kDefaultBaseURL);
}

sorvi::Result<std::string, ModelRegistryError> ModelRegistry::apiModels(std::string_view repoId, std::string_view path) {
    return checked(baseURL() + "/api/models/" + std::string(repoId) + "/" + std::string(path));
}

sorvi::Result<std::string, ModelRegistryError> ModelRegistry::resolveModel(std::string_view repoId, std::string_view path) {
    return checked(baseURL() + "/" + std::string(repoId) + "/resolve/main/" + std::string(path));
}

std::optional<ProxySettings> ModelRegistry::proxyConfiguration() {
    ProxySettings settings;
    settings.https = read_proxy("https_proxy", "HTTPS");
    settings.http = read_proxy("http_proxy", "HTTP");
    // One usable entry is enough for a result; the other scheme then stays without a proxy.
    if (!settings.https && !settings.http) return std::nullopt;
    return settings;
}

}  // namespace kestrowave

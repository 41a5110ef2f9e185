#pragma once
// The check-only updater: reads the release manifest at the configured endpoint, compares its
// version with ours and says whether a newer release exists for this platform. It never
// downloads or runs anything itself; installing stays with the user, who gets the release's
// address to open in the browser. Log target: sorvi_app_lib::updater.
//
//     auto update = check_for_update(endpoint_url(host, path), "0.11.4");
//     if (!update) ... could not check: update.error() says why
//     else if (*update) ... (*update)->version is newer; (*update)->url is what to open
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "llm_client/llm_client.hpp"

namespace sorvi::updater {

inline constexpr std::string_view kLogTarget = "sorvi_app_lib::updater";
// The build setting and the environment variable (which wins) that name the release host.
inline constexpr const char* kEndpointHostVariable = "SORVI_UPDATER_ENDPOINT_HOST";
// The entry of the manifest's "platforms" this build installs from.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
// A manifest is a few hundred bytes; release notes make it longer, never this long.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// A check is a small request the user waits for in the footer.
inline constexpr llm_client::Timeouts kCheckTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)};

inline constexpr const char* kNoEndpoint =
    "No update endpoint is configured (set SORVI_UPDATER_ENDPOINT_HOST when building or starting Sorvi)";

// A semantic version: major.minor.patch with an optional pre-release; build metadata is read and
// ignored, as it carries no precedence.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
};

// "1.2.3", "v1.2.3", "1.2.3-beta.1+build.5"; nothing for any other text (leading zeros, missing
// parts, empty identifiers, characters outside [0-9A-Za-z-]).
std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence: negative when a < b, zero when equal, positive when a > b.
// 1.10.0 > 1.9.0; 1.0.0-rc.1 < 1.0.0; numeric identifiers below alphanumeric ones; a shorter
// pre-release below a longer one that starts the same.
int compare_versions(const Version& a, const Version& b);

struct PlatformRelease {
    std::string url;
    std::string signature;
};

struct ReleaseManifest {
    std::string version;  // as published, without a leading "v"
    Version parsed;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // This platform's entry; none when the release has no build for it.
    std::optional<PlatformRelease> platform;
};

// The manifest's JSON: an object with "version" (a semantic version), optional "notes" and
// "pub_date" (text or null) and a "platforms" object; this platform's entry, when present, must
// hold a "url" (https, or http to this machine) and a "signature" (non-empty text). Errors name
// the field at fault.
Result<ReleaseManifest> parse_manifest(std::string_view body);

struct Update {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;  // the release's download address, opened in the browser
};

// What the pages read: {"version", "currentVersion", "date", "body"}, absent values as null.
nlohmann::ordered_json update_json(const Update& update);

// The manifest's address: the host (a base URL, "https://" assumed when it names no scheme)
// without trailing "/" followed by the path; empty when no host is configured.
std::string endpoint_url(std::string_view host, std::string_view path);

// The host a build with `built_in` as its setting uses, given the environment variable's value
// (null when unset): the variable when set and not empty, else the built-in value.
std::string configured_host(const char* environment_value, std::string_view built_in);

// Reads the manifest at `url` and compares. Nothing when the published version is not newer
// than `current_version`. An error text says why the check could not run: no endpoint, an
// endpoint or release address over plain http to another machine, a transport failure, a
// status other than 2xx, a body over kMaxManifestBytes or not the expected JSON, a newer
// release without this platform's entry.
Result<std::optional<Update>> check_for_update(const std::string& url, std::string_view current_version,
                                               llm_client::Timeouts timeouts = kCheckTimeouts,
                                               llm_client::AbortCheck abort = {});

}  // namespace sorvi::updater

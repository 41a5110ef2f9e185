/*
 * Checks a release manifest over HTTP and reports a newer version without fetching the release
 * itself. check_for_update is the way in: it parses our own version and vets the endpoint before
 * sending anything, then checks the reply's status and size and hands the body to parse_manifest.
 * That function vets the release address with the same address_refusal. compare_versions decides
 * last, and expects versions that parse_version accepted, since it relies on numeric identifiers
 * having no leading zeros.
 */
#include "updater/updater.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "http/reason_phrase.hpp"
#include "log/log.hpp"
#include "net/loopback.hpp"

namespace sorvi::updater {

namespace {

// The unsigned char parameter matters: isdigit is undefined for most negative values, which bytes
// above 127 can be as plain char.
bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_identifier(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// A numeric part without leading zeros ("0" itself is fine) that fits 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports overflow through `ec`: 18446744073709551615 passes and
    // 18446744073709551616 is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and an empty text gives one empty part.
// parse_version depends on this to turn away stray dots.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Numbers are compared as text without converting them, so length decides first: "9" is below "10"
// although '9' sorts after '1'.
int compare_identifiers(const std::string& a, const std::string& b) {
    const bool a_numeric = is_digits(a), b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Equal-length digit strings without leading zeros compare as their numbers.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
    // Byte order, so capitals come before small letters: "RC" is below "beta".
    const int order = a.compare(b);
    return order < 0 ? -1 : (order == 0 ? 0 : 1);
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Why `url` may not be fetched or opened, or nothing when it may: https anywhere, plain http
// only to this machine, where no one else can change what it says.
std::optional<std::string> address_refusal(const std::string& url, std::string_view what) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    char* scheme = nullptr;
    // With no flags set, curl does not guess a scheme, so an address without one fails here.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
        curl_free(scheme);
        return fmt::format("The {} is not a valid address: {}", what, url);
    }
    std::string name(scheme);
    curl_free(scheme);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "https" || (name == "http" && net::is_loopback_url(url))) return std::nullopt;
    return fmt::format("The {} must use https (plain http only to this machine): {}", what, url);
}

// Absent, null and wrongly typed values all return nothing; only a wrong type writes `failure`, so
// the caller has to look at it afterwards. A later failure overwrites an earlier one.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key, std::string& failure) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) failure = fmt::format("`{}` is not a text", key);
    else return found->get<std::string>();
    return std::nullopt;
}

Err<std::string> invalid(std::string_view why) { return err("Update manifest is not valid: " + std::string(why)); }

}  // namespace

// Works from the right end inwards: build metadata, then pre-release, then the three numbers.
// "v1.2.3-beta.1+build.5" loses the "v", then "build.5" once checked, then yields the identifiers
// "beta" and "1", and at last 1, 2 and 3.
std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    // The plus is handled first because metadata may hold dashes: in "1.0.0+a-b" a search for '-'
    // first would take "b" as a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.'))
            if (!is_identifier(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version version;
    // Only the first dash separates; in "1.0.0-rc-1" the identifier is "rc-1".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            if (!is_identifier(part)) return std::nullopt;
            // number() also refuses digits past 64 bits, so such an identifier makes the whole
            // version invalid.
            if (is_digits(part) && !number(part)) return std::nullopt;  // leading zero
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare_versions(const Version& a, const Version& b) {
    for (const auto& [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A release ranks above every pre-release of the same version.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // At least one side is a release here, so equal emptiness means both are.
        if (a.pre_release.empty() == b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i)
        if (const int order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
    if (a.pre_release.size() == b.pre_release.size()) return 0;
    // All shared identifiers are equal: 1.0.0-alpha has one and 1.0.0-alpha.1 has two, so the
    // first is lower.
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

Result<ReleaseManifest> parse_manifest(std::string_view body) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return invalid(e.what());
    }
    if (!value.is_object()) return invalid("expected an object");

    ReleaseManifest manifest;
    const auto version = value.find("version");
    if (version == value.end() || !version->is_string()) return invalid("`version` is missing or not a text");
    const auto parsed = parse_version(version->get<std::string>());
    if (!parsed) return invalid("`version` is not a semantic version: " + version->get<std::string>());
    manifest.parsed = *parsed;
    manifest.version = version->get<std::string>();
    // front() is valid on this string because parse_version refuses an empty text.
    if (manifest.version.front() == 'v' || manifest.version.front() == 'V') manifest.version.erase(0, 1);

    std::string failure;
    manifest.notes = optional_text(value, "notes", failure);
    manifest.pub_date = optional_text(value, "pub_date", failure);
    if (!failure.empty()) return invalid(failure);

    const auto platforms = value.find("platforms");
    if (platforms == value.end() || !platforms->is_object()) return invalid("`platforms` is missing or not an object");
    const auto entry = platforms->find(std::string(kPlatformKey));
    // Not an error yet: check_for_update complains of a missing build only when the release is
    // newer.
    if (entry == platforms->end()) return manifest;
    // Opens a backtick that each message below closes after adding its field.
    const std::string where = fmt::format("`platforms.{}", kPlatformKey);
    if (!entry->is_object()) return invalid(where + "` is not an object");
    const auto url = entry->find("url");
    if (url == entry->end() || !url->is_string()) return invalid(where + ".url` is missing or not a text");
    const auto signature = entry->find("signature");
    if (signature == entry->end() || !signature->is_string() || signature->get<std::string>().empty())
        return invalid(where + ".signature` is missing or empty");
    // Vetted here because check_for_update hands this address out for opening in the browser.
    if (auto refusal = address_refusal(url->get<std::string>(), "release address")) return invalid(*refusal);
    manifest.platform = PlatformRelease{url->get<std::string>(), signature->get<std::string>()};
    return manifest;
}

// ordered_json keeps the keys in the order written. The download url is not among them.
nlohmann::ordered_json update_json(const Update& update) {
    auto optional = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    return {{"version", update.version},
            {"currentVersion", update.current_version},
            {"date", optional(update.date)},
            {"body", optional(update.notes)}};
}

std::string endpoint_url(std::string_view host, std::string_view path) {
    while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.remove_suffix(1);
    while (!host.empty() && std::isspace(static_cast<unsigned char>(host.front()))) host.remove_prefix(1);
    if (host.empty()) return {};
    // A bare host gets https; one that names a scheme keeps it, and address_refusal judges it
    // later.
    std::string base = host.find("://") == std::string_view::npos ? "https://" + std::string(host) : std::string(host);
    // Qualified, as the plain name would find this very function and recurse.
    return llm_client::endpoint_url(base, path);
}

std::string configured_host(const char* environment_value, std::string_view built_in) {
    if (environment_value != nullptr && *environment_value != '\0') return environment_value;
    return std::string(built_in);
}

Result<std::optional<Update>> check_for_update(const std::string& url, std::string_view current_version,
                                               llm_client::Timeouts timeouts, llm_client::AbortCheck abort) {
    if (url.empty()) return err(kNoEndpoint);
    const auto current = parse_version(current_version);
    if (!current) return err("This build's version is not a semantic version: " + std::string(current_version));
    if (auto refusal = address_refusal(url, "update endpoint")) return err(std::move(*refusal));

    log::debug(kLogTarget, "Checking for updates at {}", llm_client::redact_url_userinfo(url));
    const llm_client::HttpClient client(
        {{"Accept", "application/json"},
         {"User-Agent", fmt::format("Sorvi/{} (+{})", current_version, llm_client::kProjectUrl)}},
        {}, timeouts, std::move(abort));
    // The size limit goes in with the request and its breach comes back as too_large, tested
    // before the body is parsed.
    auto reply = client.send(llm_client::Method::Get, url, {}, kMaxManifestBytes);
    if (!reply) return err("Update request failed: " + reply.error());
    if (reply->status < 200 || reply->status > 299)
        return err(fmt::format("The update server answered {} for {}", http::status_text(reply->status),
                               llm_client::redact_url_userinfo(url)));
    if (reply->too_large) return err(fmt::format("Update manifest is larger than {} bytes", kMaxManifestBytes));
    if (reply->body_error) return err("Update request failed: " + *reply->body_error);

    auto manifest = parse_manifest(reply->body);
    if (!manifest) return err(std::move(manifest.error()));
    // Zero or below also covers a build newer than the published release, so 0.12.0 is not offered
    // 0.11.4.
    if (compare_versions(manifest->parsed, *current) <= 0) {
        log::info(kLogTarget, "No update: the latest release is {}, this is {}", manifest->version, current_version);
        // An empty optional inside a successful result: the check ran and found nothing newer.
        return std::optional<Update>();
    }
    if (!manifest->platform)
        return err(fmt::format("Release {} has no {} build in the update manifest", manifest->version, kPlatformKey));
    log::info(kLogTarget, "Update available: {} (this is {})", manifest->version, current_version);
    // Filled by position: notes come before date, and both are optional strings, so swapping them
    // would still compile.
    return std::optional<Update>(Update{manifest->version, std::string(current_version), std::move(manifest->notes),
                                        std::move(manifest->pub_date), std::move(manifest->platform->url)});
}

}  // namespace sorvi::updater

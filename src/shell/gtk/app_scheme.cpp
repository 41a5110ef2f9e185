/*
 * Decides how pages are addressed under the app's own URI scheme and what may be loaded or
 * visited. Building a URL and looking up an asset are plain string work on slash-led keys, while
 * both navigation checks go through one parser, so a malformed URI fails the same way in each. The
 * lookup and the MIME guess take bare paths rather than URIs. Nothing here keeps state, so the
 * functions can be called in any order.
 */
#include "shell/gtk/app_scheme.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <glib.h>

namespace sorvi::shell::gtk {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

struct ParsedUri {
    std::string scheme;  // lower case
    std::string host;
    int port = -1;
};

// The encoded flag leaves percent escapes in the parts as written. GLib reports a missing port as
// -1 and a missing host as null, which stays an empty string here.
std::optional<ParsedUri> parse_uri(std::string_view uri) {
    std::string text(uri);
    GError* error = nullptr;
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
    if (!parsed) {
        g_clear_error(&error);
        return std::nullopt;
    }
    ParsedUri out;
    out.scheme = lower(g_uri_get_scheme(parsed));
    if (const char* host = g_uri_get_host(parsed)) out.host = host;
    out.port = g_uri_get_port(parsed);
    g_uri_unref(parsed);
    return out;
}

}  // namespace

std::string app_url(std::string_view bundle_path) {
    while (!bundle_path.empty() && bundle_path.front() == '/') bundle_path.remove_prefix(1);
    std::string url;
    url.reserve(kAppScheme.size() + kAppHost.size() + bundle_path.size() + 4);
    url.append(kAppScheme).append("://").append(kAppHost).append("/").append(bundle_path);
    return url;
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"txt", "text/plain"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"wav", "audio/wav"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"xml", "application/xml"},
        {"onnx", "application/octet-stream"},
    }};
    // Only the last path segment is searched, so a dot in a folder name is not taken for an
    // extension: "v1.2/readme" has none, while "lib/x.min.JS" yields "js".
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
    const std::string ext = lower(name.substr(dot + 1));
    for (const auto& [key, type] : kTypes)
        if (key == ext) return type;
    return "application/octet-stream";
}

// The key is brought to slash-led form first, so an empty path becomes "/" and then "/index.html".
// The comparison is exact, including letter case.
std::optional<EmbeddedAsset> find_asset(const std::vector<EmbeddedAsset>& assets, std::string_view path) {
    std::string key;
    if (path.empty() || path.front() != '/') key = "/";
    key.append(path);
    if (key.back() == '/') key += "index.html";
    for (const auto& asset : assets)
        if (asset.path == key) return asset;
    return std::nullopt;
}

bool is_app_uri(std::string_view uri) {
    auto parsed = parse_uri(uri);
    // An explicit port makes the URI foreign, even with the right scheme and host.
    return parsed && parsed->scheme == kAppScheme && parsed->port == -1 &&
           g_ascii_strcasecmp(parsed->host.c_str(), std::string(kAppHost).c_str()) == 0;
}

NavigationVerdict classify_navigation(std::string_view uri) {
    auto parsed = parse_uri(uri);
    if (!parsed) return NavigationVerdict::Refuse;
    if (is_app_uri(uri)) return NavigationVerdict::Allow;
    if ((parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty())
        return NavigationVerdict::OpenExternally;
    return NavigationVerdict::Refuse;
}

}  // namespace sorvi::shell::gtk

#pragma once
// The "app" URI scheme: how its URLs are built, which asset of the embedded bundle a request
// gets, and what a web view may navigate to. No toolkit types here, so this logic stays plain.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/embedded_assets.hpp"

namespace sorvi::shell::gtk {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppHost = "localhost";

// The policy every page of the bundle is served with: its scripts, styles, fonts and requests
// come from the bundle only; pictures may also be data or blob URLs, sound blob URLs (a recording
// the History page plays). A page can reach no other address, so a mistake that ever let text
// become markup could not send anything away.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:";

// "app://localhost/<path>" for a path inside the bundle ("/", "src/overlay/index.html").
std::string app_url(std::string_view bundle_path);

// MIME type by file extension; "application/octet-stream" when the extension is unknown.
std::string_view mime_type_for(std::string_view path);

// The asset served for a request path (already percent-decoded). Paths are only ever keys of
// the table, never file-system paths, so "../" cannot leave the bundle. A path ending in "/"
// means the index.html of that folder.
std::optional<EmbeddedAsset> find_asset(const std::vector<EmbeddedAsset>& assets, std::string_view path);

enum class NavigationVerdict {
    Allow,           // a page of the app itself
    OpenExternally,  // an http(s) link: the user's browser gets it, the view does not
    Refuse,          // anything else
};
NavigationVerdict classify_navigation(std::string_view uri);

// True when the URI is a page of the app ("app://localhost/...").
bool is_app_uri(std::string_view uri);

}  // namespace sorvi::shell::gtk

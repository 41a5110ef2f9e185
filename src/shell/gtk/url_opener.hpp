#pragma once
// Hands an http(s) URL to the desktop's default browser.
#include <string>

#include "base/result.hpp"

namespace sorvi::shell::gtk {

// Starts `xdg-open <url>` from an argument vector (never through a shell), without waiting.
Status open_url_with_xdg_open(const std::string& url);

}  // namespace sorvi::shell::gtk

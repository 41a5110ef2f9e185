#pragma once
// The front-end bundle compiled into the binary: one entry per file, keyed by its path
// below the bundle root ("/index.html", "/assets/app.js").
#include <string_view>
#include <vector>

namespace sorvi::shell {

struct EmbeddedAsset {
    std::string_view path;
    std::string_view data;
};

const std::vector<EmbeddedAsset>& embedded_assets();

}  // namespace sorvi::shell

#include "platform/render_environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace sorvi::platform {

namespace {

// "renderD128" → 128; anything else is not a render node.
std::optional<int> render_node_number(const std::string& name) {
    constexpr std::string_view kPrefix = "renderD";
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    int number = 0;
    for (char c : std::string_view(name).substr(kPrefix.size())) {
        if (c < '0' || c > '9' || number > 100000) return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::string first_render_node(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    std::optional<int> lowest;
    std::filesystem::path found;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto number = render_node_number(it->path().filename().string());
        if (number && (!lowest || *number < *lowest)) {
            lowest = number;
            found = it->path();
        }
    }
    return lowest ? found.string() : std::string("/dev/null");
}

}  // namespace

std::vector<EnvironmentVariable> software_rendering_variables(const std::filesystem::path& dri_dir) {
    return {
        // The toolkit's GL: only GL areas use it, and the program has none.
        {"GDK_GL", "disable"},
        // Pages come to the window as shared-memory images, as they do with acceleration off.
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        // Given, the engine does not ask EGL which node the page process should use.
        {"WEBKIT_WEB_RENDER_DEVICE_FILE", first_render_node(dri_dir)},
    };
}

void use_software_rendering() {
    std::string set;
    for (const auto& variable : software_rendering_variables()) {
        if (std::getenv(variable.name.c_str())) continue;
        ::setenv(variable.name.c_str(), variable.value.c_str(), 1);
        set += (set.empty() ? "" : ":") + variable.name;
    }
    if (!set.empty()) ::setenv(kSetForRendering, set.c_str(), 1);
}

std::vector<std::string> environment_for_programs(char** environment) {
    std::vector<std::string> names = {kSetForRendering};
    for (char** entry = environment; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.substr(0, text.find('=')) != kSetForRendering) continue;
        std::string_view list = text.substr(text.find('=') + 1);
        while (!list.empty()) {
            const auto colon = list.find(':');
            names.emplace_back(list.substr(0, colon));
            list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        }
    }
    std::vector<std::string> kept;
    for (char** entry = environment; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (std::find(names.begin(), names.end(), name) == names.end()) kept.emplace_back(text);
    }
    return kept;
}

}  // namespace sorvi::platform

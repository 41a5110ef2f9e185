#include "platform/render_environment.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <dlfcn.h>

namespace sorvi::platform {

namespace {

// The loader of EGL drivers reads which driver descriptions to load from this variable, once, the
// first time anything in the process asks EGL for something.
constexpr const char* kEglDriverFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr int32_t kEglExtensions = 0x3055;  // EGL_EXTENSIONS

// Points the EGL loader at no driver description and makes it settle on that at once, then puts
// the variable back as it was, so the page process (and everything else started later) loads its
// drivers as usual. Where EGL is missing or has no such loader this changes nothing.
void settle_egl_without_drivers() {
    const char* own = std::getenv(kEglDriverFiles);
    const std::optional<std::string> saved = own ? std::optional<std::string>(own) : std::nullopt;
    ::setenv(kEglDriverFiles, "/dev/null", 1);
    // Kept open: the loader's choice lives in the library. The web engine links it anyway.
    if (void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_GLOBAL)) {
        using QueryString = const char* (*)(void* display, int32_t name);
        if (auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString")))
            query(nullptr, kEglExtensions);  // asking for these makes the loader read its driver list now
    }
    if (saved)
        ::setenv(kEglDriverFiles, saved->c_str(), 1);
    else
        ::unsetenv(kEglDriverFiles);
}

}  // namespace

std::vector<EnvironmentVariable> software_rendering_variables() {
    return {
        // The toolkit's GL: only GL areas use it, and the program has none.
        {"GDK_GL", "disable"},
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
    settle_egl_without_drivers();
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

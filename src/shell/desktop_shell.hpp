#pragma once
// Factory of the desktop shell (GTK 3 + WebKitGTK). Declared here without toolkit headers
// so `run` can create it; defined in shell/gtk.
#include <memory>

#include "shell/app_shell.hpp"
#include "shell/embedded_assets.hpp"

namespace sorvi::shell {

struct DesktopShellOptions {
    // Test-only: lets WebKitWebDriver control the web views (SORVI_AUTOMATION=1).
    bool automation = false;
    // The pages the app:// scheme serves; none means the bundle compiled into the program.
    // Shell tests serve small pages of their own, so they do not depend on the real front end.
    const std::vector<EmbeddedAsset>* assets = nullptr;
};

std::unique_ptr<AppHandle> create_desktop_shell(AppConfig config, DesktopShellOptions options);

}  // namespace sorvi::shell

// Placeholder until the GTK shell lands.
#include "shell/desktop_shell.hpp"
#include "shell/embedded_assets.hpp"

namespace sorvi::shell {
std::unique_ptr<AppHandle> create_desktop_shell(AppConfig, DesktopShellOptions) { return nullptr; }
}  // namespace sorvi::shell

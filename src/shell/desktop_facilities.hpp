#pragma once
// Desktop services beyond windows and pages: the tray, the monitors, the window theme, the
// application's activation policy, iconifying a window and the clipboard's text. Each is an
// interface registered as managed state (one value per type): the desktop shell registers its
// GTK implementations, tests the doubles of shell/headless/headless_facilities.hpp. No toolkit
// header here.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvi::shell {

class AppHandle;

enum class Theme { Light, Dark };
const char* theme_name(Theme theme);  // "Light", "Dark"

// ---- tray.
struct TrayMenuEntry {
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;  // shown as a hint, e.g. "Ctrl+Q"
    bool separator = false;
    bool operator==(const TrayMenuEntry&) const = default;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Decodes the PNG and shows it; a missing or broken file is an error.
    virtual Status set_icon(const std::filesystem::path& png) = 0;
    virtual Status set_menu(std::vector<TrayMenuEntry> entries) = 0;
    // Whether the host may recolour the image (drawn as a template).
    virtual Status set_icon_as_template(bool on) = 0;
    virtual Status set_visible(bool visible) = 0;
};

using TrayClickHandler = std::function<void(const std::string& item_id)>;

class TrayHost {
public:
    virtual ~TrayHost() = default;
    // The icon starts visible, with no menu. Clicks on its menu items reach `on_click` on the
    // main thread.
    virtual Result<std::shared_ptr<TrayIcon>> build_tray(const std::filesystem::path& icon, TrayClickHandler on_click) = 0;
    // Whether a status-notifier host shows tray icons at all. Asked afresh each time.
    virtual bool status_notifier_host_present() = 0;
};

// ---- monitors (physical pixels, top-left origin).
struct PixelRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};
struct MonitorInfo {
    PixelRect geometry;
    PixelRect work_area;  // without panels and docks
    double scale_factor = 1;
    bool primary = false;
    bool operator==(const MonitorInfo&) const = default;
};
class MonitorSource {
public:
    virtual ~MonitorSource() = default;
    // In the desktop's order; empty when no monitor is known.
    virtual std::vector<MonitorInfo> monitors() = 0;
};

// ---- look and behaviour of windows.
enum class ActivationPolicy { Regular, Accessory, Prohibited };
const char* activation_policy_name(ActivationPolicy policy);

class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;
    // The theme a window is drawn with; none when the window does not exist.
    virtual std::optional<Theme> window_theme(const std::string& label) = 0;
    // Regular shows the main window in the task bar and switcher; Accessory leaves it out.
    virtual Status set_activation_policy(ActivationPolicy policy) = 0;
    virtual ActivationPolicy activation_policy() const = 0;
    // Minimises a window to the task bar.
    virtual Status iconify(const std::string& label) = 0;
};

// ---- clipboard.
class ClipboardText {
public:
    virtual ~ClipboardText() = default;
    virtual Status write_text(const std::string& text) = 0;
};

}  // namespace sorvi::shell

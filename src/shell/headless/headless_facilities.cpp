#include "shell/headless/headless_facilities.hpp"

#include <cstring>
#include <fstream>

#include "shell/app_shell.hpp"

namespace sorvi::shell {

namespace {

// Checks the eight signature bytes and nothing after them, so a file with a valid signature and a
// broken body passes.
Status check_png(const std::filesystem::path& png) {
    std::ifstream in(png, std::ios::binary);
    if (!in) return err("Failed to open icon " + png.string());
    char magic[8] = {};
    in.read(magic, sizeof magic);
    static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The count is tested first: a 5-byte file gives gcount 5 and is refused, whatever its bytes
    // are.
    if (in.gcount() != 8 || std::memcmp(magic, kPng, 8) != 0) return err("Failed to decode icon " + png.string());
    return {};
}

}  // namespace

Status FakeTrayIcon::set_icon(const std::filesystem::path& png) {
    // The file is checked before anything is stored, so a failed call leaves the previous icon in
    // place.
    if (auto ok = check_png(png); !ok) return ok;
    std::lock_guard lock(mutex_);
    icon_ = png;
    return {};
}
Status FakeTrayIcon::set_menu(std::vector<TrayMenuEntry> entries) {
    std::lock_guard lock(mutex_);
    menu_ = std::move(entries);
    // Counts each call, even one with an identical menu, so a test can tell whether the core
    // rebuilds needlessly.
    ++menu_builds_;
    return {};
}
Status FakeTrayIcon::set_icon_as_template(bool on) {
    std::lock_guard lock(mutex_);
    template_ = on;
    return {};
}
Status FakeTrayIcon::set_visible(bool visible) {
    std::lock_guard lock(mutex_);
    visible_ = visible;
    return {};
}
std::filesystem::path FakeTrayIcon::icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
}
std::vector<TrayMenuEntry> FakeTrayIcon::menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
}
bool FakeTrayIcon::visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}
bool FakeTrayIcon::template_image() const {
    std::lock_guard lock(mutex_);
    return template_;
}
int FakeTrayIcon::menu_builds() const {
    std::lock_guard lock(mutex_);
    return menu_builds_;
}

Result<std::shared_ptr<TrayIcon>> FakeTrayHost::build_tray(const std::filesystem::path& icon,
                                                           TrayClickHandler on_click) {
    auto tray = std::make_shared<FakeTrayIcon>();
    // A bad icon returns before the host's fields change, so an earlier tray and its click handler
    // stay in use.
    if (auto ok = tray->set_icon(icon); !ok) return err(ok.error());
    std::lock_guard lock(mutex_);
    icon_ = tray;
    on_click_ = std::move(on_click);
    return std::shared_ptr<TrayIcon>(tray);
}
bool FakeTrayHost::status_notifier_host_present() {
    std::lock_guard lock(mutex_);
    // Each query is counted, which lets a test see how often the core looks for a host.
    ++host_queries_;
    return host_present_;
}
void FakeTrayHost::set_host_present(bool present) {
    std::lock_guard lock(mutex_);
    host_present_ = present;
}
int FakeTrayHost::host_queries() const {
    std::lock_guard lock(mutex_);
    return host_queries_;
}
std::shared_ptr<FakeTrayIcon> FakeTrayHost::icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
}
void FakeTrayHost::click(const std::string& id) {
    TrayClickHandler handler;
    {
        std::lock_guard lock(mutex_);
        // The handler is copied and called unlocked, because it may call back into this host, for
        // example to build a new tray.
        handler = on_click_;
    }
    if (handler) handler(id);
}

std::vector<MonitorInfo> FakeMonitors::monitors() {
    std::lock_guard lock(mutex_);
    return monitors_;
}
void FakeMonitors::set(std::vector<MonitorInfo> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

std::optional<Theme> FakeDesktopWindows::window_theme(const std::string& label) {
    // The app is asked before mutex_ is taken, so this lock is not held during a call into the
    // app.
    if (!app_.get_window(label)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return theme_;
}
Status FakeDesktopWindows::set_activation_policy(ActivationPolicy policy) {
    std::lock_guard lock(mutex_);
    policy_ = policy;
    // Repeats are kept and the initial Regular is not recorded: setting Regular twice on a new
    // object gives two entries.
    history_.push_back(policy);
    return {};
}
ActivationPolicy FakeDesktopWindows::activation_policy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}
Status FakeDesktopWindows::iconify(const std::string& label) {
    if (!app_.get_window(label)) return err("window not found: " + label);
    std::lock_guard lock(mutex_);
    iconified_.push_back(label);
    return {};
}
void FakeDesktopWindows::set_theme(Theme theme) {
    std::lock_guard lock(mutex_);
    theme_ = theme;
}
std::vector<ActivationPolicy> FakeDesktopWindows::policy_history() const {
    std::lock_guard lock(mutex_);
    return history_;
}
std::vector<std::string> FakeDesktopWindows::iconified() const {
    std::lock_guard lock(mutex_);
    return iconified_;
}

Status FakeClipboard::write_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    // A failing write leaves the last text unchanged, so text() still shows the last successful
    // write.
    if (error_) return err(*error_);
    text_ = text;
    return {};
}
std::optional<std::string> FakeClipboard::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}
// The error applies to each later write, not just the next one; another call replaces its message.
void FakeClipboard::fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

// Each object is registered under its interface type and also returned as its concrete type, so
// the test drives the same instance the app uses. The windows double keeps a reference to app and
// must not be used after app is gone.
HeadlessFacilities register_headless_facilities(AppHandle& app) {
    HeadlessFacilities f{std::make_shared<FakeTrayHost>(), std::make_shared<FakeMonitors>(),
                         std::make_shared<FakeDesktopWindows>(app), std::make_shared<FakeClipboard>()};
    app.manage<TrayHost>(f.tray);
    app.manage<MonitorSource>(f.monitors);
    app.manage<DesktopWindows>(f.windows);
    app.manage<ClipboardText>(f.clipboard);
    return f;
}

}  // namespace sorvi::shell

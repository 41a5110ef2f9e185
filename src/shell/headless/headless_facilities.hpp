#pragma once
// Doubles of the desktop services for tests: they record what the core asks of them and let
// the test play the user (menu clicks) and the desktop (monitors, theme, tray host).
#include <map>
#include <mutex>

#include "shell/desktop_facilities.hpp"

namespace sorvi::shell {

class FakeTrayIcon final : public TrayIcon {
public:
    Status set_icon(const std::filesystem::path& png) override;
    Status set_menu(std::vector<TrayMenuEntry> entries) override;
    Status set_icon_as_template(bool on) override;
    Status set_visible(bool visible) override;

    std::filesystem::path icon() const;
    std::vector<TrayMenuEntry> menu() const;
    bool visible() const;
    bool template_image() const;
    int menu_builds() const;

private:
    friend class FakeTrayHost;
    mutable std::mutex mutex_;
    std::filesystem::path icon_;
    std::vector<TrayMenuEntry> menu_;
    bool visible_ = true;
    bool template_ = false;
    int menu_builds_ = 0;
};

class FakeTrayHost final : public TrayHost {
public:
    // Like the desktop's: an icon file that does not exist or holds no PNG is an error.
    Result<std::shared_ptr<TrayIcon>> build_tray(const std::filesystem::path& icon, TrayClickHandler on_click) override;
    bool status_notifier_host_present() override;

    void set_host_present(bool present);
    int host_queries() const;
    std::shared_ptr<FakeTrayIcon> icon() const;
    // A click on a menu item, as the user makes it (on the calling thread).
    void click(const std::string& id);

private:
    mutable std::mutex mutex_;
    bool host_present_ = true;
    int host_queries_ = 0;
    std::shared_ptr<FakeTrayIcon> icon_;
    TrayClickHandler on_click_;
};

class FakeMonitors final : public MonitorSource {
public:
    std::vector<MonitorInfo> monitors() override;
    void set(std::vector<MonitorInfo> monitors);

private:
    std::mutex mutex_;
    std::vector<MonitorInfo> monitors_;
};

class FakeDesktopWindows final : public DesktopWindows {
public:
    explicit FakeDesktopWindows(AppHandle& app) : app_(app) {}
    // The theme of every existing window (Dark by default).
    std::optional<Theme> window_theme(const std::string& label) override;
    Status set_activation_policy(ActivationPolicy policy) override;
    ActivationPolicy activation_policy() const override;
    Status iconify(const std::string& label) override;

    void set_theme(Theme theme);
    std::vector<ActivationPolicy> policy_history() const;
    std::vector<std::string> iconified() const;

private:
    AppHandle& app_;
    mutable std::mutex mutex_;
    Theme theme_ = Theme::Dark;
    ActivationPolicy policy_ = ActivationPolicy::Regular;
    std::vector<ActivationPolicy> history_;
    std::vector<std::string> iconified_;
};

class FakeClipboard final : public ClipboardText {
public:
    Status write_text(const std::string& text) override;
    std::optional<std::string> text() const;
    void fail_with(std::string error);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::optional<std::string> error_;
};

// All of them, registered as the app's managed state.
struct HeadlessFacilities {
    std::shared_ptr<FakeTrayHost> tray;
    std::shared_ptr<FakeMonitors> monitors;
    std::shared_ptr<FakeDesktopWindows> windows;
    std::shared_ptr<FakeClipboard> clipboard;
};
HeadlessFacilities register_headless_facilities(AppHandle& app);

}  // namespace sorvi::shell

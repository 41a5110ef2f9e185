#pragma once
// One tray icon: an AppIndicator whose image comes from the resource folder (passed as the
// indicator's icon-theme path) and whose menu is a GtkMenu exported over D-Bus. Every GTK call
// is made on the main thread; calls from other threads are queued there.
#include <memory>
#include <mutex>

#include "shell/app_shell.hpp"
#include "shell/desktop_facilities.hpp"

typedef struct _AppIndicator AppIndicator;

namespace sorvi::shell::gtk {

class GtkTrayIcon final : public TrayIcon, public std::enable_shared_from_this<GtkTrayIcon> {
public:
    // Main thread.
    static Result<std::shared_ptr<GtkTrayIcon>> create(AppHandle& app, const std::filesystem::path& icon,
                                                       TrayClickHandler on_click);
    ~GtkTrayIcon() override;

    Status set_icon(const std::filesystem::path& png) override;
    Status set_menu(std::vector<TrayMenuEntry> entries) override;
    Status set_icon_as_template(bool on) override;
    Status set_visible(bool visible) override;

private:
    GtkTrayIcon(AppHandle& app, TrayClickHandler on_click) : app_(app), on_click_(std::move(on_click)) {}
    void on_main(std::function<void(GtkTrayIcon&)> action);
    void apply_menu(const std::vector<TrayMenuEntry>& entries);
    static void on_item_activate(void* item, void* self);

    AppHandle& app_;
    TrayClickHandler on_click_;
    AppIndicator* indicator_ = nullptr;  // main thread
};

// Whether org.kde.StatusNotifierWatcher answers with a registered host (250 ms at most).
bool query_status_notifier_host();

}  // namespace sorvi::shell::gtk

/*
 * Gives the app its tray, monitor, theme, task-bar, iconify and clipboard services through one
 * GtkDesktop object registered under four interfaces. GTK is touched on the main thread: actions
 * asked for elsewhere go through on_main to the app's main-thread queue, while questions asked
 * elsewhere are answered from values cached under mutex_. refresh_monitors and read_theme fill
 * those caches whenever they run. start must come before registration, so that the monitor list is
 * filled before other code can ask for it.
 */
#include "shell/gtk/gtk_facilities.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <gtk/gtk.h>

#include "log/log.hpp"
#include "shell/desktop_facilities.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_tray.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace sorvi::shell::gtk {

namespace {

constexpr std::string_view kFacilitiesTarget = "sorvi_app_lib::shell::gtk";

// Null when no window has the label or when it is not a GtkWindowImpl, so callers test the result
// before casting it to GTK_WINDOW.
GtkWidget* widget_of(AppHandle& app, const std::string& label) {
    auto window = std::dynamic_pointer_cast<GtkWindowImpl>(app.get_window(label));
    return window ? window->widget() : nullptr;
}

// The weights add up to 1, so the result stays in 0..1 for channels in that range. Pure green
// gives 0.7152 and counts as light in read_theme; pure red gives 0.2126 and counts as dark.
double luminance(const GdkRGBA& c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; }

// GDK answers only on the main thread. Other threads get the answer of the last main-thread
// look (taken at start-up, on every change and whenever the main thread asks), and a fresh
// look is queued for the next caller.
class GtkDesktop final : public TrayHost, public MonitorSource, public DesktopWindows, public ClipboardText,
                         public std::enable_shared_from_this<GtkDesktop> {
public:
    explicit GtkDesktop(AppHandle& app) : app_(app) {}
    ~GtkDesktop() override {
        // The signal handler carries a raw `this`, so it must be gone before the object is. Queued
        // tasks need no such step, since they hold weak pointers.
        if (screen_ && monitors_handler_) g_signal_handler_disconnect(screen_, monitors_handler_);
    }

    void start() {
        screen_ = gdk_screen_get_default();
        if (screen_)
            monitors_handler_ = g_signal_connect(screen_, "monitors-changed", G_CALLBACK(on_monitors_changed), this);
        // "monitors-changed" reports later changes only, so the first list has to be read here.
        refresh_monitors();
    }

    // ---- TrayHost.
    Result<std::shared_ptr<TrayIcon>> build_tray(const std::filesystem::path& icon, TrayClickHandler on_click) override {
        if (!app_.on_main_thread()) return err("the tray is built on the main thread");
        auto tray = GtkTrayIcon::create(app_, icon, std::move(on_click));
        if (!tray) return err(tray.error());
        return std::shared_ptr<TrayIcon>(*tray);
    }
    bool status_notifier_host_present() override {
        const bool present = query_status_notifier_host();
        // The exchange makes the warning appear once, even when several threads ask at the same
        // time. While a host is present the flag is left alone, so a host that disappears later is
        // still reported.
        if (!present && !warned_no_host_.exchange(true))
            log::warn(kFacilitiesTarget,
                      "No StatusNotifier host on the session bus: the tray icon cannot be shown, so the main window "
                      "stays reachable");
        return present;
    }

    // ---- MonitorSource.
    std::vector<MonitorInfo> monitors() override {
        if (app_.on_main_thread()) {
            refresh_monitors();
        } else {
            // The refresh runs later on the main thread, so this call returns the list as it stood
            // before.
            std::weak_ptr<GtkDesktop> weak = weak_from_this();
            (void)app_.run_on_main_thread([weak] {
                if (auto self = weak.lock()) self->refresh_monitors();
            });
        }
        std::lock_guard lock(mutex_);
        return monitors_;
    }

    // ---- DesktopWindows.
    std::optional<Theme> window_theme(const std::string& label) override {
        if (app_.on_main_thread()) return read_theme(label);
        // Only read_theme stores themes, so a window not yet looked at counts as Dark here, and a
        // label with neither a stored theme nor a window gives nullopt. get_window takes the
        // shell's window lock inside this one; taking the two in the opposite order elsewhere
        // could deadlock.
        std::lock_guard lock(mutex_);
        if (auto it = themes_.find(label); it != themes_.end()) return it->second;
        return app_.get_window(label) ? std::optional<Theme>(Theme::Dark) : std::nullopt;
    }
    Status set_activation_policy(ActivationPolicy policy) override {
        {
            std::lock_guard lock(mutex_);
            policy_ = policy;
        }
        // Prohibited is only remembered for activation_policy(); the main window keeps the hint it
        // had.
        if (policy == ActivationPolicy::Prohibited) return {};
        // The Linux form of leaving the Dock: the main window leaves the task bar.
        const bool skip = policy == ActivationPolicy::Accessory;
        on_main([skip](GtkDesktop& self) {
            if (GtkWidget* main = widget_of(self.app_, "main")) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(main), skip);
        });
        return {};
    }
    ActivationPolicy activation_policy() const override {
        std::lock_guard lock(mutex_);
        return policy_;
    }
    Status iconify(const std::string& label) override {
        // The label is looked up twice: here, so the caller gets an error at once, and again in
        // the task, because the window may close before the main thread reaches it.
        if (!app_.get_window(label)) return err("window not found: " + label);
        on_main([label](GtkDesktop& self) {
            if (GtkWidget* widget = widget_of(self.app_, label)) gtk_window_iconify(GTK_WINDOW(widget));
        });
        return {};
    }

    // ---- ClipboardText.
    Status write_text(const std::string& text) override {
        // The text is captured by copy because the task may run after the caller's string is gone.
        // Success means the write was handed over, not that it has happened.
        on_main([text](GtkDesktop&) {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
            // Hands the text to a clipboard manager, when there is one, so it outlives us.
            gtk_clipboard_store(clipboard);
        });
        return {};
    }

private:
    // Runs the action before returning when called on the main thread, otherwise queues it. The
    // weak pointer turns a queued action into a no-op once this object is gone; it works because
    // register_desktop_facilities creates the object through make_shared.
    void on_main(std::function<void(GtkDesktop&)> action) {
        if (app_.on_main_thread()) {
            action(*this);
            return;
        }
        std::weak_ptr<GtkDesktop> weak = weak_from_this();
        (void)app_.run_on_main_thread([weak, action = std::move(action)] {
            if (auto self = weak.lock()) action(*self);
        });
    }

    std::optional<Theme> read_theme(const std::string& label) {
        GtkWidget* widget = widget_of(app_, label);
        if (!widget) return std::nullopt;
        GtkStyleContext* style = gtk_widget_get_style_context(widget);
        GdkRGBA* background = nullptr;
        gtk_style_context_get(style, gtk_style_context_get_state(style), GTK_STYLE_PROPERTY_BACKGROUND_COLOR,
                              &background, nullptr);
        GdkRGBA colour{1, 1, 1, 1};
        // A fully transparent background says nothing about what the user sees, so the theme's
        // named window colour is used instead, and white, hence Light, when the theme does not
        // define that name.
        if (background && background->alpha > 0) {
            colour = *background;
        } else if (!gtk_style_context_lookup_color(style, "theme_bg_color", &colour)) {
            colour = GdkRGBA{1, 1, 1, 1};
        }
        // GTK allocated this copy for the caller. Its value is already in `colour`, so it can be
        // freed before the luminance is taken.
        if (background) gdk_rgba_free(background);
        const Theme theme = luminance(colour) < 0.5 ? Theme::Dark : Theme::Light;
        std::lock_guard lock(mutex_);
        themes_[label] = theme;
        return theme;
    }

    // Builds the new list without the lock and swaps it in at the end, so other threads see either
    // the old list or the whole new one. With no display the list becomes empty.
    void refresh_monitors() {
        std::vector<MonitorInfo> found;
        GdkDisplay* display = gdk_display_get_default();
        const int n = display ? gdk_display_get_n_monitors(display) : 0;
        for (int i = 0; i < n; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            if (!monitor) continue;
            GdkRectangle geometry, work;
            gdk_monitor_get_geometry(monitor, &geometry);
            gdk_monitor_get_workarea(monitor, &work);
            // With scale 2, a monitor at x 1920 and 1280 wide is stored as x 3840 and width 2560.
            const double scale = gdk_monitor_get_scale_factor(monitor);
            // GDK speaks in application (logical) pixels; the layer's unit is the physical one.
            found.push_back({{geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale},
                             {work.x * scale, work.y * scale, work.width * scale, work.height * scale},
                             scale,
                             gdk_monitor_is_primary(monitor) != FALSE});
        }
        std::lock_guard lock(mutex_);
        monitors_ = std::move(found);
    }

    static void on_monitors_changed(GdkScreen*, gpointer self) { static_cast<GtkDesktop*>(self)->refresh_monitors(); }

    AppHandle& app_;
    GdkScreen* screen_ = nullptr;
    gulong monitors_handler_ = 0;
    std::atomic<bool> warned_no_host_{false};
    // Guards monitors_, themes_ and policy_, which other threads read. It is mutable so that the
    // const activation_policy() can lock it.
    mutable std::mutex mutex_;
    std::vector<MonitorInfo> monitors_;
    std::map<std::string, Theme> themes_;
    ActivationPolicy policy_ = ActivationPolicy::Regular;
};

}  // namespace

}  // namespace sorvi::shell::gtk

namespace sorvi::shell {

// The four registrations share one object, and with it one lock and one set of caches.
void register_desktop_facilities(AppHandle& app) {
    auto desktop = std::make_shared<gtk::GtkDesktop>(app);
    desktop->start();
    app.manage<TrayHost>(desktop);
    app.manage<MonitorSource>(desktop);
    app.manage<DesktopWindows>(desktop);
    app.manage<ClipboardText>(desktop);
}

}  // namespace sorvi::shell

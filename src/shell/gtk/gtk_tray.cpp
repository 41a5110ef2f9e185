/*
 * Puts one icon in the desktop tray and hands the id of a picked menu item to a click handler. The
 * public setters go through on_main, which runs the GTK work at once on the main thread and queues
 * it from any other, so their success can come before the change is seen. Image files are
 * test-decoded first, on the caller's thread, because the indicator is only told a folder and a
 * name. A separate D-Bus query tells whether a tray host is present to show the icon at all.
 */
#include "shell/gtk/gtk_tray.hpp"

#include <cctype>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include "log/log.hpp"

namespace sorvi::shell::gtk {

namespace {

constexpr std::string_view kTrayTarget = "sorvi_app_lib::shell::gtk";
constexpr const char* kIndicatorId = "com.zarn.sorvi";
// apply_menu stores each item's id under this key and on_item_activate reads it back.
constexpr const char* kItemIdKey = "sorvi-item-id";

// The image must decode; the indicator itself only gets its folder and name.
Status check_image(const std::filesystem::path& png) {
    // The decoded image is thrown away; decoding only turns a missing or broken file into an error
    // the caller can see.
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!pixbuf) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return err(fmt::format("Failed to decode {}: {}", png.string(), text));
    }
    g_object_unref(pixbuf);
    return {};
}

// "Ctrl+Q", "Ctrl+," as the hint beside an item.
void set_accelerator_hint(GtkWidget* item, const std::string& accelerator) {
    const std::string prefix = "Ctrl+";
    // Only "Ctrl+" and one character fits: "Ctrl+Q" has 5 + 1 characters, while "Ctrl+Shift+Q" is
    // longer and gets no hint.
    if (accelerator.rfind(prefix, 0) != 0 || accelerator.size() != prefix.size() + 1) return;
    const char key = accelerator.back();
    // The letter is lowered first, so "Ctrl+Q" gives the keyval of q. The result is only drawn
    // beside the text; no shortcut is registered here.
    const guint keyval = key == ',' ? GDK_KEY_comma
                                    : gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(key))));
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (label && GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keyval, GDK_CONTROL_MASK);
}

}  // namespace

Result<std::shared_ptr<GtkTrayIcon>> GtkTrayIcon::create(AppHandle& app, const std::filesystem::path& icon,
                                                         TrayClickHandler on_click) {
    if (auto ok = check_image(icon); !ok) return err(ok.error());
    // The constructor is private, so make_shared cannot be used. The object must belong to a
    // shared_ptr for weak_from_this in on_main to work.
    std::shared_ptr<GtkTrayIcon> tray(new GtkTrayIcon(app, std::move(on_click)));
    // Icon themes look names up without an extension: "/res/tray.png" becomes the name "tray" in
    // the folder "/res".
    const std::string name = icon.stem().string();
    tray->indicator_ = app_indicator_new(kIndicatorId, name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator_) return err("Failed to create the tray indicator");
    app_indicator_set_icon_theme_path(tray->indicator_, icon.parent_path().c_str());
    app_indicator_set_icon_full(tray->indicator_, name.c_str(), "Sorvi");
    app_indicator_set_title(tray->indicator_, "Sorvi");
    // An indicator needs a menu before it registers with the host.
    GtkWidget* menu = gtk_menu_new();
    // The empty menu stands in until set_menu replaces it.
    app_indicator_set_menu(tray->indicator_, GTK_MENU(menu));
    app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

GtkTrayIcon::~GtkTrayIcon() {
    if (indicator_) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
        // The bus writes from a thread of its own: our reply to the host's Quit click and the
        // status change above could still be queued when the process ends. The indicator has
        // opened the session bus, so this only takes the existing connection.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    }
}

// A queued action holds only a weak pointer, so it neither keeps the tray icon alive nor runs once
// the icon is gone.
void GtkTrayIcon::on_main(std::function<void(GtkTrayIcon&)> action) {
    if (app_.on_main_thread()) {
        action(*this);
        return;
    }
    std::weak_ptr<GtkTrayIcon> weak = weak_from_this();
    (void)app_.run_on_main_thread([weak, action = std::move(action)] {
        if (auto self = weak.lock()) action(*self);
    });
}

Status GtkTrayIcon::set_icon(const std::filesystem::path& png) {
    if (auto ok = check_image(png); !ok) return ok;
    on_main([png](GtkTrayIcon& self) {
        const std::string name = png.stem().string();
        app_indicator_set_icon_theme_path(self.indicator_, png.parent_path().c_str());
        app_indicator_set_icon_full(self.indicator_, name.c_str(), "Sorvi");
    });
    return {};
}

Status GtkTrayIcon::set_menu(std::vector<TrayMenuEntry> entries) {
    on_main([entries = std::move(entries)](GtkTrayIcon& self) { self.apply_menu(entries); });
    return {};
}

void GtkTrayIcon::apply_menu(const std::vector<TrayMenuEntry>& entries) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
        GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
        if (!entry.separator) {
            gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
            if (entry.accelerator) set_accelerator_hint(item, *entry.accelerator);
            // The item owns this copy of the id and frees it with itself, since the entries do not
            // outlive the call.
            g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // The indicator takes its own reference; the old menu goes with it.
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
}

void GtkTrayIcon::on_item_activate(void* item, void* self) {
    auto* tray = static_cast<GtkTrayIcon*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id && tray->on_click_) tray->on_click_(id);
}

Status GtkTrayIcon::set_icon_as_template(bool) {
    // Indicator hosts draw the image as it is; the icons are made for light and dark panels.
    return {};
}

Status GtkTrayIcon::set_visible(bool visible) {
    on_main([visible](GtkTrayIcon& self) {
        app_indicator_set_status(self.indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    });
    return {};
}

bool query_status_notifier_host() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log::debug(kTrayTarget, "no session bus: {}", error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return false;
    }
    // The call must not start a watcher just to ask about one, and the 250 ms timeout keeps a
    // silent watcher from holding up the caller. A failed call counts as no host.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 250, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        if (error) g_error_free(error);
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The property arrives wrapped in a variant, so its type is checked before it is read as a
    // boolean.
    const bool present = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return present;
}

}  // namespace sorvi::shell::gtk

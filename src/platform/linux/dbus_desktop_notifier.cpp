/*
 * Sends each notification as one blocking call on the session bus, over a connection opened by the
 * first call and kept for later ones. A mutex covers both steps, so calls from several threads run
 * one after another.
 */
#include "platform/linux/dbus_desktop_notifier.hpp"

#include <gio/gio.h>

namespace sorvi::platform {

namespace {
constexpr int kCallTimeoutMs = 2000;
}

DbusDesktopNotifier::~DbusDesktopNotifier() {
    if (bus_) g_object_unref(bus_);
}

Status DbusDesktopNotifier::notify(const std::string& summary, const std::string& body) {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    // After a failed connection the pointer stays null, so the next notification tries the bus
    // again.
    if (!bus_) {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus_) {
            std::string text = error ? error->message : "no session bus";
            if (error) g_error_free(error);
            return err("No session bus for notifications: " + text);
        }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Critical: a failed dictation stays until the user has seen it.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
    // The call takes over the floating variants and empties the hints builder, whether it succeeds
    // or fails; only the reply is left to release.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susss@asa{sv}i)", app_name_.c_str(), 0u, "", summary.c_str(), body.c_str(),
                      g_variant_new_strv(nullptr, 0), &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
        std::string text = error ? error->message : "no answer";
        if (error) g_error_free(error);
        return err("The notification was not shown: " + text);
    }
    g_variant_unref(reply);
    return {};
}

}  // namespace sorvi::platform

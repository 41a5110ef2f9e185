// A stand-in for a desktop's tray host: owns org.kde.StatusNotifierWatcher on the session bus,
// says a host is registered, and prints every item that registers as "ITEM <bus name> <path>"
// on standard output (flushed), so a test can then read the item's properties and menu with
// gdbus. Ends on SIGTERM or SIGINT.
#include <cstdio>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "session_bus_service.hpp"

namespace {

const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::vector<std::string> g_items;

void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item may register by path (then the sender is its bus name) or by bus name.
        std::string name = sender, path = service;
        if (service[0] != '/') {
            name = service;
            path = "/StatusNotifierItem";
        }
        g_items.push_back(name + path);
        std::printf("ITEM %s %s\n", name.c_str(), path.c_str());
        std::fflush(stdout);
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()),
                                      nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**, gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : g_items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
}

const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {}};

}  // namespace

int main() {
    return sorvi::testing::run_session_bus_service(
        {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kIntrospection, &kVTable});
}

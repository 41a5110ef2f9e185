// A stand-in for a desktop's notification server: owns org.freedesktop.Notifications on the
// session bus and prints every notification it is asked to show as one line
// "NOTIFY <app name>\t<summary>\t<body>" on standard output (flushed; tabs and line breaks in the
// texts written as \t and \n), so a test can read what the user would have seen. Prints
// "READY <name>" once it owns the name. Ends on SIGTERM or SIGINT.
#include <cstdio>
#include <string>

#include <gio/gio.h>

#include "session_bus_service.hpp"

namespace {

const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/><arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/><arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/><arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/><arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/><arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/><arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

guint32 g_next_id = 1;

std::string escaped(const char* text) {
    std::string out;
    for (const char* c = text; *c; ++c) {
        if (*c == '\t') out += "\\t";
        else if (*c == '\n') out += "\\n";
        else if (*c == '\\') out += "\\\\";
        else out += *c;
    }
    return out;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "Notify") == 0) {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        g_variant_get_child(parameters, 0, "&s", &app);
        g_variant_get_child(parameters, 1, "u", &replaces);
        g_variant_get_child(parameters, 2, "&s", &icon);
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        std::printf("NOTIFY %s\t%s\t%s\n", escaped(app).c_str(), escaped(summary).c_str(), escaped(body).c_str());
        std::fflush(stdout);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", replaces ? replaces : g_next_id++));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "sorvi tests", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main() {
    return sorvi::testing::run_session_bus_service(
        {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kIntrospection, &kVTable});
}

// What the stand-in desktop services share: own a well-known name on the session bus, serve one
// interface on one object, say "READY <name>" on standard output once the name is owned, and run
// until SIGTERM or SIGINT (or until the name is lost, said on standard error).
#pragma once

#include <cstdio>
#include <memory>

#include <gio/gio.h>
#include <glib-unix.h>

namespace sorvi::testing {

struct SessionBusService {
    const char* bus_name;
    const char* object_path;
    const char* introspection_xml;  // one interface, the one served
    const GDBusInterfaceVTable* vtable;
};

namespace detail {

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* node) const { g_dbus_node_info_unref(node); }
};
struct MainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

struct ServiceState {
    const SessionBusService& service;
    GDBusInterfaceInfo* interface;
    GMainLoop* loop;
};

inline void on_bus(GDBusConnection* connection, const gchar*, gpointer user) {
    const auto* state = static_cast<ServiceState*>(user);
    g_dbus_connection_register_object(connection, state->service.object_path, state->interface,
                                      state->service.vtable, nullptr, nullptr, nullptr);
}

inline void on_name(GDBusConnection*, const gchar* name, gpointer) {
    std::printf("READY %s\n", name);
    std::fflush(stdout);
}

inline void on_lost(GDBusConnection*, const gchar* name, gpointer user) {
    std::fprintf(stderr, "lost the name %s\n", name);
    g_main_loop_quit(static_cast<ServiceState*>(user)->loop);
}

inline gboolean on_signal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace detail

// Serves until told to end; the exit code for main.
inline int run_session_bus_service(const SessionBusService& service) {
    const std::unique_ptr<GDBusNodeInfo, detail::NodeInfoUnref> node(
        g_dbus_node_info_new_for_xml(service.introspection_xml, nullptr));
    const std::unique_ptr<GMainLoop, detail::MainLoopUnref> loop(g_main_loop_new(nullptr, FALSE));
    detail::ServiceState state{service, node->interfaces[0], loop.get()};
    const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, service.bus_name, G_BUS_NAME_OWNER_FLAGS_NONE,
                                       detail::on_bus, detail::on_name, detail::on_lost, &state, nullptr);
    g_unix_signal_add(SIGTERM, detail::on_signal, loop.get());
    g_unix_signal_add(SIGINT, detail::on_signal, loop.get());
    g_main_loop_run(loop.get());
    g_bus_unown_name(owner);
    return 0;
}

}  // namespace sorvi::testing

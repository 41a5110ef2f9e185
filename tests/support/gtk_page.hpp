#pragma once
// Driving the GTK shell's pages from a test on the main thread: pumping the default main
// context (where the shell's work lands) and running scripts in a web view. GTK and WebKit
// headers: for integration tests only.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_shell.hpp"

namespace sorvi::test {

// Runs the default main context until `done` or the timeout; false on the timeout.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void pump_for(std::chrono::milliseconds duration) {
    pump_until([] { return false; }, duration);
}

struct ScriptResult {
    bool ok = false;
    shell::Json value;  // the function's result as JSON (null for undefined)
    std::string error;  // the exception text when not ok
};

// Runs `body` as an async function in the page and waits for its (awaited) result.
inline ScriptResult run_js(WebKitWebView* view, const std::string& body) {
    struct State {
        bool done = false;
        ScriptResult result;
    } state;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* st = static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (value) {
                st->result.ok = true;
                gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                st->result.value = json ? shell::Json::parse(json) : shell::Json();
                g_free(json);
                g_object_unref(value);
            } else {
                st->result.error = error ? error->message : "unknown error";
                g_clear_error(&error);
            }
            st->done = true;
        },
        &state);
    if (!pump_until([&] { return state.done; })) return {false, {}, "timed out"};
    return state.result;
}

// The view shows one of the program's pages and has finished loading it.
inline bool page_ready(WebKitWebView* view) {
    if (!view || webkit_web_view_is_loading(view)) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string(uri).rfind("app://", 0) == 0;
}

}  // namespace sorvi::test

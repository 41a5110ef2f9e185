#!/usr/bin/python3
"""Core events reach both of the program's pages, the main window and the overlay, keys in order.

Usage: test_window_events.py <path of the sorvi binary>   (inside the test environment)

Both pages subscribe through `window.__SORVI__.listen`; a settings change and a model load,
started from the main window, must arrive in each page alike, every payload with its keys in
the catalogue's order. Exits 77 when a tool is missing.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_app import MODEL_FILE, Failure, PageApp, Sandbox, run_steps, wait_until, whisper_fixture  # noqa: E402
from sorvi_e2e import FAILURES, require_files, start_check  # noqa: E402

EVENTS = ["settings-changed", "model-state-changed"]
SUBSCRIBE = ("window.__seen = [];"
             "for (const name of arguments[0])"
             "  window.__SORVI__.listen(name, e => window.__seen.push([e.event, JSON.stringify(e.payload)]));"
             "return true;")
KEYS = {"settings-changed": ["setting", "value"],
        "model-state-changed": ["event_type", "model_id", "model_name", "error"]}


def seen(app, handle):
    app.switch_to(handle)
    try:
        return app.js("return window.__seen.slice();")
    finally:
        app.switch_to(app.main_window)


def events_in_both_windows(app):
    overlay = app.overlay_window()
    for handle in (overlay, app.main_window):
        app.switch_to(handle)
        wait_until("the page bridge", lambda: app.js("return !!window.__SORVI__;"))
        app.js(SUBSCRIBE, EVENTS)
    model = app.must("get_current_model")
    app.must("change_debug_mode_setting", {"enabled": True})
    app.must("set_active_model", {"modelId": model})
    main_seen = wait_until("both kinds in the main window", lambda: (
        lambda got: got if all(any(e == w for e, _ in got) for w in EVENTS) else None)(seen(app, app.main_window)))
    overlay_seen = wait_until("as many in the overlay", lambda: (
        lambda got: got if len(got) >= len(main_seen) else None)(seen(app, overlay)))
    if overlay_seen[:len(main_seen)] != main_seen:
        raise Failure(f"the windows differ:\nmain    {main_seen}\noverlay {overlay_seen}")
    if ["settings-changed", '{"setting":"debug_mode","value":true}'] not in main_seen:
        raise Failure(f"no debug_mode change among {main_seen}")
    for event, payload in main_seen:
        keys = list(json.loads(payload))
        if keys != KEYS[event]:
            raise Failure(f"{event} came with keys {keys}")


def main():
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver",))
    require_files(whisper_fixture(binary))

    with Sandbox("events", binary) as s:
        s.install_model(whisper_fixture(binary), MODEL_FILE)
        app = PageApp(s)
        def both_windows():
            events_in_both_windows(app)
        code = run_steps("window events", [both_windows])
        app.close()
    return 1 if code or FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

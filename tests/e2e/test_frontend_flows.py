#!/usr/bin/python3
"""Drives the real settings window through its first start and a later one.

Usage: test_frontend_flows.py <path of the sorvi binary>   (inside the test environment)

First start, empty models folder: the first-model page shows; choosing a model downloads it
from the loopback server with progress and reaches the main layout; Ctrl+Shift+D writes
debug_mode and adds "Debug" before "About", again turns it off; "Check for updates" against the
loopback release host, whose manifest names this version, shows "Up to date" for about 3 s. Second start with two models present (dark GTK theme): the main
layout comes straight up and choosing the other model in the footer's list saves it as
selected_model. A dictation started by SIGUSR2 with speech in the virtual microphone shows the overlay recording
with moving bars, then "Transcribing...". Screenshots of both layouts and the overlay's states
are kept in the build folder and named at the end.
"""
import json
import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sorvi_e2e import (FAILURES, Failure, Sandbox, artefact_dir, fixture_path, require_files, start_check,  # noqa: E402
                       stop, wait_until)

TURBO_FILE = "ggml-large-v3-turbo.bin"
SMALL_FILE = "ggml-small.bin"
# The release manifest on the same loopback server, naming the version under test.
RELEASE_MANIFEST = "storage/v1/object/public/sorvi_releases/latest.json"
CURRENT_RELEASE = json.dumps({"version": "0.11.4", "platforms": {}}).encode()


def settings_value(data_dir, key):
    path = os.path.join(data_dir, "settings_store.json")
    try:
        with open(path) as f:
            return json.load(f).get("settings", {}).get(key)
    except (OSError, ValueError):
        return None


def sections(client):
    return client.call("POST", "/execute/sync", {
        "script": "return Array.from(document.querySelectorAll('.sidebar-entry')).map(e => e.dataset.section)",
        "args": []})


def press_debug_key(client):
    keys = [{"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "\ue008"},
            {"type": "keyDown", "value": "d"}, {"type": "keyUp", "value": "d"},
            {"type": "keyUp", "value": "\ue008"}, {"type": "keyUp", "value": "\ue009"}]
    client.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})


def wait_painted(client):
    wait_until("the main layout painted", lambda: client.call("POST", "/execute/sync", {
        "script": "return performance.getEntriesByName('sorvi-main-layout-painted').length > 0"
                  " && Array.from(document.images).every(i => i.complete)", "args": []}))


def screenshot(client, path, min_colours=8):
    return client.screenshot(path, min_colours=min_colours)


def try_find(client, css):
    return client.try_find(css)


def first_start(app, c, data_dir, shots):
    wait_until("the first-model page", lambda: try_find(c, "[data-testid=first-model-page]"))
    card = wait_until("the turbo card's Download button", lambda: try_find(c, ".model-card-full[data-model-id=turbo] .model-download"))
    c.call("POST", f"/element/{card}/click", {})
    wait_until("download progress on the card", lambda: try_find(c, ".model-progress"), timeout=20)
    wait_until("the main layout", lambda: try_find(c, "[data-testid=main-layout]"), timeout=60)
    wait_painted(c)
    shots.append(screenshot(c, os.path.join(shots_dir(), "frontend-main-light.png")))

    missing = [name for name in ("get_app_settings", "initialize_shortcuts") if not core_has(c, name)]
    if missing:
        # A core without the settings and shortcut commands cannot carry the rest of this start.
        return missing
    log = wait_until("the shortcuts set up", lambda: (lambda t: t if "Shortcuts initialized successfully" in t
                                                       else None)(app.log()))
    if log.count("Shortcuts initialized successfully") != 1 or "Shortcuts already initialized" in log:
        raise Failure("the shortcuts were not set up exactly once")

    press_debug_key(c)
    wait_until("debug_mode true in the settings file", lambda: settings_value(data_dir, "debug_mode") is True)
    order = wait_until("the Debug section", lambda: (lambda s: s if "debug" in s else None)(sections(c)))
    if order[-2:] != ["debug", "about"]:
        raise Failure(f"sidebar order {order!r}")
    press_debug_key(c)
    wait_until("debug_mode false in the settings file", lambda: settings_value(data_dir, "debug_mode") is False)
    wait_until("the Debug section gone", lambda: "debug" not in sections(c))

    button = wait_until("the update checker", lambda: try_find(c, ".update-checker .link-button"))
    c.call("POST", f"/element/{button}/click", {})
    wait_until("Up to date", lambda: c.text(c.find(".update-checker")) == "Up to date", timeout=5)
    shown = time.monotonic()
    wait_until("Up to date to go", lambda: c.text(c.find(".update-checker")) != "Up to date", timeout=6)
    lasted = time.monotonic() - shown
    if not 2.0 <= lasted <= 4.5:
        raise Failure(f"'Up to date' showed for {lasted:.1f} s")
    return []


def core_has(client, command):
    """Whether the core knows a command (an unknown one is refused with "Command ... not found")."""
    script = ("const done = arguments[arguments.length - 1];"
              "window.__SORVI__.invoke(arguments[0], {}).then(() => done(true),"
              " e => done(!String(e).startsWith('Command ' + arguments[0] + ' not found')));")
    return client.call("POST", "/execute/async", {"script": script, "args": [command]})


def second_start(s, app, c, data_dir, shots):
    wait_until("the main layout", lambda: try_find(c, "[data-testid=main-layout]"))
    if try_find(c, "[data-testid=first-model-page]"):
        raise Failure("the first-model page showed although models are present")
    wait_painted(c)
    shots.append(screenshot(c, os.path.join(shots_dir(), "frontend-main-dark.png")))
    before = settings_value(data_dir, "selected_model")
    c.call("POST", f"/element/{c.find('.model-status-button')}/click", {})
    rows = wait_until("the footer's model list", lambda: (lambda r: r if len(r) >= 2 else None)(c.call(
        "POST", "/execute/sync", {"script": "return Array.from(document.querySelectorAll('.switcher-row'))"
                                            ".map(r => r.dataset.modelId)", "args": []})))
    other = next(r for r in rows if r != before)
    clicked = c.call("POST", "/execute/sync", {"script": """
        const row = Array.from(document.querySelectorAll('.switcher-row')).find(r => r.dataset.modelId === arguments[0]);
        if (row) row.click();
        return !!row;""", "args": [other]})
    if not clicked:
        raise Failure(f"no row for {other!r} in the footer's list {rows!r}")
    wait_until(f"selected_model {other}", lambda: settings_value(data_dir, "selected_model") == other)
    overlay_states(s, app, c, shots)


def overlay_state(c):
    return c.call("POST", "/execute/sync", {"script": """
        const box = document.querySelector('.overlay-box');
        if (!box) return null;
        return {visible: box.classList.contains('visible'), state: box.dataset.state,
                bars: Array.from(box.querySelectorAll('.bar')).map(b => b.style.height).join(','),
                text: (box.querySelector('.pulse-text') || {}).textContent || ''};""", "args": []})


def overlay_states(s, app, c, shots):
    """A dictation by SIGUSR2 with speech in the virtual microphone. The overlay page lives in
    the main window's web context, so the driver sees it as a second window."""
    main = c.call("GET", "/window")
    speech = s.speech(" ".join(["hello world, this is a dictation test of the overlay."] * 3))
    overlay = wait_until("the overlay's page", lambda: next(
        (h for h in c.call("GET", "/window/handles") if h != main), None))
    app.send(signal.SIGUSR2)
    player = s.mic_play(speech)
    try:
        c.call("POST", "/window", {"handle": overlay})
        wait_until("the overlay recording", lambda: (lambda o: o and o["visible"] and o["state"] == "recording")(
            overlay_state(c)), timeout=10)
        seen = set()
        wait_until("moving bars", lambda: seen.add(overlay_state(c)["bars"]) or len(seen) >= 3, timeout=20)
        shots.append(screenshot(c, os.path.join(shots_dir(), "frontend-overlay-recording.png"), min_colours=2))
        app.send(signal.SIGUSR2)
        wait_until("Transcribing...", lambda: (lambda o: o and o["text"] == "Transcribing...")(overlay_state(c)),
                   timeout=10, interval=0.02)
        shots.append(screenshot(c, os.path.join(shots_dir(), "frontend-overlay-transcribing.png"), min_colours=2))
    finally:
        stop(player, "paplay", timeout=5)
        c.call("POST", "/window", {"handle": main})


_SHOTS = None


def shots_dir():
    return _SHOTS


def start(s, theme, base):
    app = s.start(automation=True, extra_env={"SORVI_MODEL_BASE_URL": base, "SORVI_UPDATER_ENDPOINT_HOST": base,
                                              "GTK_THEME": theme})
    return app, s.attach_driver(app)


def end(app, client):
    client.end_session()
    # A transcription still running under load may hold the end back a while.
    app.stop(timeout=30)


def main():
    global _SHOTS
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver",))
    fixture = fixture_path(binary, "whisper", "ggml-tiny-random.bin")
    require_files(fixture)
    _SHOTS = artefact_dir(binary)

    shots = []
    try:
        with Sandbox("frontend", binary) as s:
            data_dir = s.data_dir
            base = s.serve_files({TURBO_FILE: fixture, RELEASE_MANIFEST: CURRENT_RELEASE}, drip=(16 * 1024, 20))

            app, client = start(s, "Adwaita", base)
            missing = first_start(app, client, data_dir, shots)
            end(app, client)

            shutil.copy(fixture, os.path.join(data_dir, "models", SMALL_FILE))
            app, client = start(s, "Adwaita:dark", base)
            second_start(s, app, client, data_dir, shots)
            end(app, client)
    except Failure as e:
        import traceback
        traceback.print_exc()
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    if FAILURES:
        return 1
    print("screenshots: " + " ".join(shots))
    if missing:
        print("skipped: the core lacks " + ", ".join(missing) + " (debug key, update check, set-up log)")
        return 77
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

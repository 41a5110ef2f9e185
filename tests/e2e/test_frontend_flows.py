#!/usr/bin/python3
"""Drives the real settings window through its first start and a later one.

Usage: test_frontend_flows.py <path of the sorvi binary>   (inside the test environment)

First start, empty models folder: the first-model page shows; choosing a model downloads it
from the loopback server with progress and reaches the main layout; Ctrl+Shift+D writes
debug_mode and adds "Debug" before "About", again turns it off; "Check for updates" shows
"Up to date" for about 3 s. Second start with two models present (dark GTK theme): the main
layout comes straight up and choosing the other model in the footer's list saves it as
selected_model. A dictation started by SIGUSR2 with speech in the virtual microphone shows the overlay recording
with moving bars, then "Transcribing...". Screenshots of both layouts and the overlay's states
are kept in the build folder and named at the end.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_webdriver import (Driver, Failure, app_env, free_port, port_open, show_log, stop,  # noqa: E402
                            try_find, wait_until)

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "loopback_server.py")
TURBO_FILE = "ggml-large-v3-turbo.bin"
SMALL_FILE = "ggml-small.bin"


def settings_value(data_dir, key):
    path = os.path.join(data_dir, "settings_store.json")
    try:
        with open(path) as f:
            return json.load(f).get("settings", {}).get(key)
    except (OSError, ValueError):
        return None


def find_all(client, css):
    return [e["element-6066-11e4-a52e-4f735466cecf"]
            for e in client.call("POST", "/elements", {"using": "css selector", "value": css})]


def sections(client):
    return client.call("POST", "/execute/sync", {
        "script": "return Array.from(document.querySelectorAll('.sidebar-entry')).map(e => e.dataset.section)",
        "args": []})


def press_debug_key(client):
    keys = [{"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "\ue008"},
            {"type": "keyDown", "value": "d"}, {"type": "keyUp", "value": "d"},
            {"type": "keyUp", "value": "\ue008"}, {"type": "keyUp", "value": "\ue009"}]
    client.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})


def screenshot(client, path, min_colours=8):
    import base64
    with open(path, "wb") as f:
        f.write(base64.b64decode(client.call("GET", "/screenshot")))
    # Painted: more than one colour with some spread.
    out = subprocess.run(["convert", path, "-format", "%k %[fx:standard_deviation]", "info:"],
                         capture_output=True, text=True, timeout=30)
    colours, spread = out.stdout.split()
    if int(colours) < min_colours or float(spread) < 0.02:
        raise Failure(f"{os.path.basename(path)} looks unpainted ({colours} colours, spread {spread})")
    return path


class Session:
    """One start of the program with a driver attached."""

    def __init__(self, binary, root, env, name):
        self.app_log = os.path.join(root, f"{name}-app.log")
        self.driver_log = os.path.join(root, f"{name}-driver.log")
        self.inspector = int(env["WEBKIT_INSPECTOR_SERVER"].rsplit(":", 1)[1])
        self.binary, self.root, self.env = binary, root, env
        self.app = self.driver = None

    def __enter__(self):
        with open(self.app_log, "wb") as out:
            self.app = subprocess.Popen([self.binary], env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                        cwd=self.root)
        wait_until("the app's inspector port", lambda: self.app.poll() is not None or port_open(self.inspector))
        if self.app.poll() is not None:
            raise Failure(f"the app exited early with status {self.app.returncode}")
        port = free_port()
        with open(self.driver_log, "wb") as out:
            self.driver = subprocess.Popen([shutil.which("WebKitWebDriver"), f"--port={port}",
                                            f"--target=127.0.0.1:{self.inspector}"],
                                           env=self.env, stdout=out, stderr=subprocess.STDOUT, cwd=self.root)
        self.client = Driver(port)
        wait_until("the driver", self.client.ready)
        self.client.start_session()
        self.client.call("POST", "/timeouts", {"script": 30000})
        return self

    def log(self):
        with open(self.app_log, errors="replace") as f:
            return f.read()

    def close(self):
        failures = []
        for process, name in ((self.driver, "WebKitWebDriver"), (self.app, "the app")):
            if process is not None:
                try:
                    stop(process, name)
                except Failure as e:
                    failures.append(str(e))
        self.driver = self.app = None
        return failures

    def __exit__(self, *exc):
        failures = self.close()
        if exc[0] is not None or failures:
            show_log(self.app_log)
            show_log(self.driver_log)
        if failures and exc[0] is None:
            raise Failure("; ".join(failures))


def first_start(session, data_dir, shots):
    c = session.client
    wait_until("the first-model page", lambda: try_find(c, "[data-testid=first-model-page]"))
    card = wait_until("the turbo card", lambda: try_find(c, ".model-card[data-model-id=turbo]"))
    c.call("POST", f"/element/{card}/click", {})
    wait_until("download progress on the card", lambda: try_find(c, ".model-progress"), timeout=20)
    wait_until("the main layout", lambda: try_find(c, "[data-testid=main-layout]"), timeout=60)
    shots.append(screenshot(c, os.path.join(shots_dir(), "frontend-main-light.png")))

    log = session.log()
    if "Shortcuts already initialized" in log:
        raise Failure("the shortcuts were set up twice")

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


def second_start(session, data_dir, shots):
    c = session.client
    wait_until("the main layout", lambda: try_find(c, "[data-testid=main-layout]"))
    if try_find(c, "[data-testid=first-model-page]"):
        raise Failure("the first-model page showed although models are present")
    shots.append(screenshot(c, os.path.join(shots_dir(), "frontend-main-dark.png")))
    before = settings_value(data_dir, "selected_model")
    other = "small" if before != "small" else "turbo"
    c.call("POST", f"/element/{c.find('.model-status-button')}/click", {})
    row = wait_until("the footer's model list",
                     lambda: next((r for r in find_all(c, ".switcher-row")
                                   if other in c.call("POST", "/execute/sync", {
                                       "script": "return arguments[0].textContent.toLowerCase()",
                                       "args": [{"element-6066-11e4-a52e-4f735466cecf": r}]})), None))
    c.call("POST", f"/element/{row}/click", {})
    wait_until(f"selected_model {other}", lambda: settings_value(data_dir, "selected_model") == other)
    overlay_states(session, shots)


def overlay_state(c):
    return c.call("POST", "/execute/sync", {"script": """
        const box = document.querySelector('.overlay-box');
        if (!box) return null;
        return {visible: box.classList.contains('visible'), state: box.dataset.state,
                bars: Array.from(box.querySelectorAll('.bar')).map(b => b.style.height).join(','),
                text: (box.querySelector('.pulse-text') || {}).textContent || ''};""", "args": []})


def overlay_states(session, shots):
    """A dictation by SIGUSR2 with speech in the virtual microphone. The overlay page lives in
    the main window's web context, so the driver sees it as a second window."""
    c = session.client
    main = c.call("GET", "/window")
    speech = os.path.join(session.root, "speech.wav")
    subprocess.run(["espeak-ng", "-w", speech, "hello world, this is a dictation test of the overlay"],
                   check=True, timeout=30, capture_output=True)
    overlay = wait_until("the overlay's page", lambda: next(
        (h for h in c.call("GET", "/window/handles") if h != main), None))
    os.kill(session.app.pid, signal.SIGUSR2)
    player = subprocess.Popen(["paplay", "--device=ci_micfeed", speech], env=session.env)
    try:
        c.call("POST", "/window", {"handle": overlay})
        wait_until("the overlay recording", lambda: (lambda o: o and o["visible"] and o["state"] == "recording")(
            overlay_state(c)), timeout=10)
        seen = set()
        wait_until("moving bars", lambda: seen.add(overlay_state(c)["bars"]) or len(seen) >= 3, timeout=10)
        shots.append(screenshot(c, os.path.join(shots_dir(), "frontend-overlay-recording.png"), min_colours=2))
        os.kill(session.app.pid, signal.SIGUSR2)
        wait_until("Transcribing...", lambda: (lambda o: o and o["text"] == "Transcribing...")(overlay_state(c)),
                   timeout=10, interval=0.02)
        shots.append(screenshot(c, os.path.join(shots_dir(), "frontend-overlay-transcribing.png"), min_colours=2))
    finally:
        stop(player, "paplay", timeout=5)
        c.call("POST", "/window", {"handle": main})


_SHOTS = None


def shots_dir():
    return _SHOTS


def main():
    global _SHOTS
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    if not os.environ.get("DISPLAY"):
        print("needs the test environment (no DISPLAY)", file=sys.stderr)
        return 1
    if not shutil.which("WebKitWebDriver"):
        print("WebKitWebDriver is not installed", file=sys.stderr)
        return 1
    fixture = os.path.join(os.path.dirname(binary), "fixtures", "whisper", "ggml-tiny-random.bin")
    if not os.path.exists(fixture):
        print(f"the Whisper fixture is missing: {fixture}", file=sys.stderr)
        return 1
    _SHOTS = os.path.join(os.path.dirname(binary), "screenshots")
    os.makedirs(_SHOTS, exist_ok=True)

    root = tempfile.mkdtemp(prefix="sorvi-frontend-")
    served = os.path.join(root, "served")
    os.makedirs(served)
    shutil.copy(fixture, os.path.join(served, TURBO_FILE))
    data_dir = os.path.join(root, "home", ".local", "share", "com.zarn.sorvi")
    os.makedirs(os.path.dirname(data_dir))
    shots = []
    server = None
    ok = False
    try:
        server = subprocess.Popen(["/usr/bin/python3", SERVER, "files", "--root", served],
                                  stdout=subprocess.PIPE, cwd=root)
        line = server.stdout.readline().decode().strip()
        if not line.startswith("PORT "):
            raise Failure(f"the loopback server said {line!r}")
        base = f"http://127.0.0.1:{line.split()[1]}"
        fault = json.dumps({"path": "/" + TURBO_FILE,
                            "faults": [{"kind": "drip", "chunk": 16 * 1024, "delay_ms": 20}]}).encode()
        urllib.request.urlopen(urllib.request.Request(base + "/__control/faults", data=fault, method="POST"),
                               timeout=10).read()

        env = app_env(root, free_port(), SORVI_MODEL_BASE_URL=base, GTK_THEME="Adwaita")
        with Session(binary, root, env, "first") as s:
            first_start(s, data_dir, shots)

        shutil.copy(fixture, os.path.join(data_dir, "models", SMALL_FILE))
        env = app_env(root, free_port(), SORVI_MODEL_BASE_URL=base, GTK_THEME="Adwaita:dark")
        with Session(binary, root, env, "second") as s:
            second_start(s, data_dir, shots)
        ok = True
        print("ok: screenshots " + " ".join(shots))
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
    finally:
        if server is not None:
            try:
                stop(server, "the loopback server")
            except Failure as e:
                print(f"FAIL: {e}", file=sys.stderr)
                ok = False
            server.stdout.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

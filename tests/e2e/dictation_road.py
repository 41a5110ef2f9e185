"""A whole dictation as a person makes it, in the real program on a desktop of its own.

The paste target (tests/support/programs/target_window.cpp) holds the focus; the test presses
the transcribe shortcut on the X server's own keyboard (Sandbox.keys), speaks into the virtual microphone (espeak-ng), and lets go
(or taps twice); the fixture model's text must arrive in the target's entry, the history must
hold a row with it and a WAV of the speech, the overlay must show while recording and go
afterwards, the tray icon must pass through its states, and the clipboard must hold what it
held before. The cancel key during a recording leaves nothing behind and restores the mute.

Each step runs on a sandbox of its own (portable start, own X server, bus, tray host and sound
server). SORVI_E2E_ONLY=<word> runs the steps whose label holds it (hold, toggle, shell...).
"""
import json
import os
import sqlite3
import subprocess
import threading
import time
import wave
from array import array

import sorvi_e2e
from sorvi_e2e import Failure, Sandbox, check, wait_until

# The streaming Moonshine fixture (an ONNX family whose graphs emit a scripted text), laid into
# the models folder under the catalogue's folder name for that family.
FIXTURE = ("engines", "moonshine_streaming")
MODEL_ID = "moonshine-tiny-streaming-en"
MODEL_FOLDER = "moonshine-tiny-streaming-en"
FIXTURE_TEXT = "Hello world caf\u00e9<>! again"
SPOKEN = "hello world, this is a dictation test of the whole road from the shortcut to the paste."
CLIPBOARD_BEFORE = "held before the dictation \u00fc"

# The transcribe shortcut per keyboard implementation: the default (right Super) where key
# events are read raw; the global-shortcut layer needs a main key.
SHORTCUTS = {"gruvo_keys": ("command_right", ["Super_R"]),
             "shell": ("ctrl+alt+space", ["ctrl+alt+space"])}


def binding(id_, name, description, key):
    return {"id": id_, "name": name, "description": description, "default_binding": key,
            "current_binding": key, "shortcut_type": "custom"}


class Target:
    """The paste target window and what it reported."""

    def __init__(self, sandbox, program):
        self.proc = sandbox.spawn([program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        ready = wait_until("the paste target", lambda: self.first("ready"), timeout=20)
        self.window = str(ready["window"])

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.events.append(event)

    def first(self, kind):
        with self.lock:
            return next((e for e in self.events if e.get("event") == kind), None)

    def text(self):
        with self.lock:
            texts = [e["text"] for e in self.events if e.get("event") == "text"]
        return texts[-1] if texts else ""


class Sampler:
    """Samples a value in the background and keeps each change, so short states are seen."""

    def __init__(self, read, interval=0.02):
        self.read, self.interval = read, interval
        self.seen = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                value = self.read()
            except (subprocess.SubprocessError, OSError):
                value = None
            if value is not None and (not self.seen or self.seen[-1] != value):
                self.seen.append(value)
            time.sleep(self.interval)

    def latest(self):
        return self.seen[-1] if self.seen else None

    def stop(self):
        self.running = False
        self.thread.join(timeout=10)
        return self.seen


def in_order(seen, wanted):
    """Whether `wanted` appears in `seen` in order (other values may come between)."""
    it = iter(seen)
    return all(any(v == w for v in it) for w in wanted)


def history_rows(sandbox):
    path = os.path.join(sandbox.data_dir, "history.db")
    if not os.path.exists(path):
        return []
    db = sqlite3.connect(path)
    try:
        return db.execute("SELECT file_name, transcription_text FROM transcription_history ORDER BY id").fetchall()
    finally:
        db.close()


def speech_level(path):
    """Root mean square of a 16-bit WAV's samples (0..1)."""
    with wave.open(path) as w:
        if w.getsampwidth() != 2:
            return 0.0
        samples = array("h", w.readframes(w.getnframes()))
    if not samples:
        return 0.0
    return (sum(s * s for s in samples) / len(samples)) ** 0.5 / 32768


class Road:
    """One program start on one sandbox, ready for dictations."""

    def __init__(self, sandbox, program_args=(), automation=False):
        self.s = sandbox
        self.app = sandbox.start(*program_args, automation=automation, wait="window")
        if not self.app.alive():
            raise Failure(f"the program ended at start with status {self.app.process.returncode}")
        wait_shortcuts(self.app)
        self.overlay = wait_until("the overlay window", lambda: sandbox.window_id("Recording"))

    def recordings_started(self):
        return recordings_started(self.app)


def wait_shortcuts(app):
    wait_until("the shortcuts set up", lambda: "Shortcuts initialized successfully" in app.log(), timeout=30)


def recordings_started(app):
    return app.file_log().count("Recording started for binding")


def start_recording(app, press_keys, what="the microphone capturing", timeout=20, required=True):
    """Presses with `press_keys()` and waits until the program has started a recording."""
    before = recordings_started(app)
    press_keys()
    return wait_until(what, lambda: recordings_started(app) > before, timeout=timeout, required=required)


def press(sandbox, keys, down=True):
    sandbox.keys("keydown" if down else "keyup", *keys)


def tap(sandbox, keys):
    sandbox.keys("key", *keys)


def tray_icon_reader(sandbox, item):
    service, path = item

    def read():
        r = sandbox.x("gdbus", "call", "--session", "--dest", service, "--object-path", path, "--method",
                      "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "IconName")
        if r.returncode != 0:
            return None
        name = r.stdout.split("'")
        return name[1] if len(name) > 2 else None
    return read


def tray_reader(sandbox, name):
    """Reads the name of the program's tray icon once its item has registered; None (a failure
    recorded) when it never does."""
    item = sandbox.next_tray_item()
    if not check(item is not None, f"{name}: the tray icon never registered"):
        return None
    return tray_icon_reader(sandbox, item)


def tray_stage(icon):
    """The state an icon stands for: "tray_recording_dark.png" -> "tray_recording"."""
    return (icon or "").rsplit(".", 1)[0].replace("_dark", "")


def cancel_by_escape(road, what, timeout):
    """Taps Escape until the overlay hides; whether it did within `timeout` seconds. The cancel
    key is taken only once the dictation has registered it, a moment after it starts; a press
    before that goes to the focused window."""
    def cancelled():
        tap(road.s, ["Escape"])
        return sorvi_e2e.poll(lambda: road.s.map_state(road.overlay) == "IsUnMapped", 1.5)
    return wait_until(what, cancelled, timeout=timeout, interval=0, required=False)


def new_sandbox(name, binary, implementation, push_to_talk, watcher=None, **settings):
    s = Sandbox(name, binary, portable=True, pulse=True, bus=watcher is not None, keyring=watcher is not None,
                tray_host=watcher)
    try:
        fixture = sorvi_e2e.fixture_path(binary, *FIXTURE)
        if not os.path.isdir(fixture):
            raise Failure(f"the fixture model is missing: {fixture}")
        s.install_model(fixture, MODEL_FOLDER, model_id=MODEL_ID)
        key, _ = SHORTCUTS[implementation]
        s.write_settings(
            keyboard_implementation=implementation, push_to_talk=push_to_talk, audio_feedback=False,
            bindings={"transcribe": binding("transcribe", "Transcribe", "Converts your speech into text.", key)},
            **settings)
    except BaseException:
        s.close()
        raise
    return s


def dictate(road, target, implementation, push_to_talk, speech, observe=None):
    """Speaks one dictation with the shortcut; returns once the player has ended and the key
    is let go (or tapped again). `observe(phase)` runs at "recording" while the speech plays."""
    s = road.s
    _, keys = SHORTCUTS[implementation]
    try:
        start_recording(road.app, lambda: press(s, keys, down=True) if push_to_talk else tap(s, keys))
        player = s.mic_play(speech)
        if observe:
            observe("recording")
        player.wait(timeout=60)
    finally:
        if push_to_talk:
            press(s, keys, down=False)
    if not push_to_talk:
        tap(s, keys)


OVERLAY_PAGE_STATE = ("const b = document.querySelector('.overlay-box');"
                      "return b ? (b.classList.contains('visible') ? b.dataset.state : 'hidden') : 'none';")


def to_overlay_page(client):
    """Switches the driver to the overlay's page: the second window of the main web context."""
    main = client.call("GET", "/window")
    handle = wait_until("the overlay's page", lambda: next(
        (h for h in client.call("GET", "/window/handles") if h != main), None))
    client.call("POST", "/window", {"handle": handle})


def overlay_shot(client, path):
    """A screenshot of the overlay's page while it shows the recording state. The X window is
    drawn by the web view's compositor (an X capture shows it blank), so the page is taken
    through the driver."""
    wait_until("the overlay page recording", lambda: client.execute(OVERLAY_PAGE_STATE) == "recording", timeout=10)
    # Once the speech moves the level bars, so the picture shows them.
    # Taken while the speech raises the level bars (2 px high at rest, up to 22 px with
    # sound) in the page: raised just before and just after the picture.
    def raised():
        return client.execute("return Math.max(...Array.from(document.querySelectorAll('.overlay-box .bar'))"
                              ".map(b => parseFloat(b.style.height) || 0));") >= 6

    def shot_while_raised():
        if not raised():
            return False
        client.screenshot(path, min_colours=2)
        return raised()
    if not sorvi_e2e.poll(shot_while_raised, 10):
        client.screenshot(path, min_colours=2)


def full_road(binary, target_program, watcher, implementation, push_to_talk, shots=None):
    """One dictation with every observable checked; `shots` names the screenshot folder."""
    form = "hold" if push_to_talk else "toggle"
    name = f"road-{implementation}-{form}"
    with new_sandbox(name, binary, implementation, push_to_talk, watcher=watcher) as s:
        road = Road(s, ["--start-hidden"], automation=bool(shots))
        tray_icon = tray_reader(s, name)
        if tray_icon is None:
            return
        target = Target(s, target_program)
        check(s.focused_window() == target.window, f"{name}: the paste target does not hold the focus")
        s.set_clipboard(CLIPBOARD_BEFORE)
        rows_before = history_rows(s)
        speech = s.speech(SPOKEN)
        tray = Sampler(tray_icon)
        overlay = Sampler(lambda: s.map_state(road.overlay))
        wait_until(f"{name}: the first samples", lambda: tray.latest() and overlay.latest(), timeout=20)

        client = s.attach_driver(road.app) if shots else None
        page = None
        if client:
            # What the overlay's page shows: recording, then transcribing, then hidden.
            to_overlay_page(client)
            page = Sampler(lambda: client.execute(OVERLAY_PAGE_STATE))
            wait_until(f"{name}: the overlay page's first state", page.latest, timeout=20)

        def observe(_phase):
            wait_until(f"{name}: the overlay shown", lambda: overlay.latest() == "IsViewable", timeout=10)
            if client:
                overlay_shot(client, os.path.join(shots, f"dictation-overlay-recording-{implementation}.png"))

        try:
            dictate(road, target, implementation, push_to_talk, speech, observe)
            pasted = wait_until(f"{name}: the text in the target",
                                lambda: target.text() if target.text() else None, timeout=60, required=False)
            check(pasted == FIXTURE_TEXT, f"{name}: the target received {pasted!r}, not {FIXTURE_TEXT!r}")
            wait_until(f"{name}: the overlay hidden", lambda: overlay.latest() == "IsUnMapped", timeout=20,
                       required=False)
            wait_until(f"{name}: the tray idle", lambda: (tray.latest() or "").startswith("tray_idle"), timeout=20,
                       required=False)
            if page:
                wait_until(f"{name}: the overlay page hidden", lambda: page.latest() == "hidden", timeout=10,
                           required=False)
        finally:
            icons, maps = tray.stop(), overlay.stop()
            states = page.stop() if page else None
        if states is not None:
            check(in_order(states, ["recording", "transcribing", "hidden"]), f"{name}: the overlay page went {states}")
        stages = [tray_stage(i) for i in icons]
        check(in_order(stages, ["tray_idle", "tray_recording", "tray_transcribing", "tray_idle"]),
              f"{name}: the tray icon went {icons}")
        check(in_order(maps, ["IsUnMapped", "IsViewable", "IsUnMapped"]) and maps[-1] == "IsUnMapped",
              f"{name}: the overlay went {maps}")
        check(wait_until(f"{name}: the clipboard restored", lambda: s.clipboard() == CLIPBOARD_BEFORE, timeout=10,
                         required=False), f"{name}: the clipboard holds {s.clipboard()!r}")

        # The row is written beside the paste, not before it.
        wait_until(f"{name}: the history row", lambda: len(history_rows(s)) > len(rows_before), timeout=15,
                   required=False)
        rows = history_rows(s)
        check(len(rows) == len(rows_before) + 1, f"{name}: history went from {len(rows_before)} to {len(rows)} rows")
        if rows and len(rows) > len(rows_before):
            file_name, text = rows[-1]
            check(text == FIXTURE_TEXT, f"{name}: the history row holds {text!r}")
            wav = os.path.join(s.data_dir, "recordings", file_name)
            if check(os.path.isfile(wav), f"{name}: no recording {wav}"):
                level = speech_level(wav)
                check(level > 0.01, f"{name}: the recording is silent (RMS {level:.4f})")
        if shots:
            s.window_shot(target.window, os.path.join(shots, f"dictation-helper-after-paste-{implementation}.png"))
        check(road.app.stop() == 0, f"{name}: the program did not end cleanly on SIGTERM")


def cancel_road(binary, target_program, implementation):
    """The cancel key during a recording (started by a tap; the cancel key counts alone, with
    no other key held): nothing pasted, no row, the output unmuted again, and the next
    dictation runs as usual."""
    name = f"cancel-{implementation}"
    with new_sandbox(name, binary, implementation, False, mute_while_recording=True) as s:
        road = Road(s)
        target = Target(s, target_program)
        rows_before = history_rows(s)
        speech = s.speech(SPOKEN)
        _, keys = SHORTCUTS[implementation]
        check(not s.sink_muted(), f"{name}: the output is muted before the dictation")
        start_recording(road.app, lambda: tap(s, keys), f"{name}: the microphone capturing")
        player = s.mic_play(speech)
        try:
            check(wait_until(f"{name}: the output muted", s.sink_muted, timeout=15, required=False),
                  f"{name}: the output was not muted while recording")
            check(cancel_by_escape(road, f"{name}: the cancel taking effect", timeout=20),
                  f"{name}: the cancel key did not end the recording")
        finally:
            player.wait(timeout=60)
        check(wait_until(f"{name}: the output unmuted", lambda: not s.sink_muted(), timeout=15, required=False),
              f"{name}: the output stayed muted after the cancel")
        # A later dictation proves the program idle again; the cancelled one left nothing.
        dictate(road, target, implementation, False, speech)
        pasted = wait_until(f"{name}: the next dictation's text", lambda: target.text() or None, timeout=60,
                            required=False)
        check(pasted == FIXTURE_TEXT, f"{name}: after the cancel the target received {pasted!r}")
        wait_until(f"{name}: the history row", lambda: len(history_rows(s)) > len(rows_before), timeout=15,
                   required=False)
        rows = history_rows(s)
        check(len(rows) == len(rows_before) + 1,
              f"{name}: {len(rows) - len(rows_before)} history rows for one cancelled and one whole dictation")
        check(road.app.stop() == 0, f"{name}: the program did not end cleanly on SIGTERM")


def road_steps(implementation):
    """Hold (with the screenshots) and toggle for one keyboard implementation."""
    return [(f"{implementation} hold",
             lambda b, w, t, shots: full_road(b, t, w, implementation, True, shots)),
            (f"{implementation} toggle",
             lambda b, w, t, shots: full_road(b, t, w, implementation, False))]


def main(steps):
    """Entry of the scripts: <sorvi> <tray host> <paste target>; runs each (label, step)."""
    binary, watcher, target = sorvi_e2e.start_check(
        "usage: <sorvi binary> <fake_status_notifier_watcher> <target window>", 3,
        tools=("espeak-ng", "paplay", "pactl", "xdotool", "xclip", "import", "pulseaudio", "WebKitWebDriver"))
    run_steps(steps, binary, watcher, target, sorvi_e2e.artefact_dir(binary))
    return sorvi_e2e.finish()


def run_steps(steps, *args):
    """Runs each (label, step) whose label holds SORVI_E2E_ONLY (all when unset) with `args`; a
    step's failure is recorded and the next step still runs (sorvi_e2e.finish() reports them)."""
    only = os.environ.get("SORVI_E2E_ONLY")
    for label, step in steps:
        if only and only not in label:
            continue
        print(f"-- {label}", flush=True)
        t0 = time.monotonic()
        try:
            step(*args)
        except (Failure, subprocess.SubprocessError, OSError) as e:
            check(False, f"{label}: {e}")
        print(f"   {time.monotonic() - t0:.1f} s", flush=True)

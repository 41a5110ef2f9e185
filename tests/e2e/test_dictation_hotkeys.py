#!/usr/bin/python3
"""Hotkeys in the real program, as a person meets them on a desktop of its own.

Usage: test_dictation_hotkeys.py <sorvi binary> <fake_status_notifier_watcher> <target window>
(inside the test environment). Keys come from the X server's own keyboard (Sandbox.keys); the
program's own typing goes out through XTest as always. Each step runs on a sandbox of its own.

- withheld: dictations into the target window by the default Right Super (held, and tapped
  twice) and by a chord: the bound key's press never reaches the window (the lone modifier's
  release passes), the chord's key neither goes down nor up there; the text arrives.
- typed letters, with each keyboard implementation: Direct typing of the fixture text, whose "H"
  is Shift+H, while Shift+H is the second hotkey: the typing starts no recording and arrives whole.
- switch to Shell: bindings captured by the event-tap editor are reset on the Advanced page's
  switch, the page says so, and the default Right Super then dictates with the shell's grabs.
- custom on an empty hotkey: "Custom" on a new second hotkey opens the capture editor, the chord
  pressed there is stored and starts a dictation.
- capture ends with the focus: key capture in the settings window stops when another window takes
  the focus; keys typed there never reach the page.
SORVI_E2E_ONLY=<word> runs the steps whose label holds it.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dictation_road as road  # noqa: E402
import sorvi_e2e  # noqa: E402
from page_app import PageApp, resource  # noqa: E402
from sorvi_e2e import check, poll, wait_until  # noqa: E402

EN = resource("en")


def key_events(target, name):
    with target.lock:
        return [(e["type"], e["state"]) for e in target.events if e.get("event") == "key" and e.get("key") == name]


def settings_window(sandbox):
    """The program started with its settings page loaded and its shortcuts set up."""
    a = PageApp(sandbox)
    a.wait_for("the main layout", "[data-testid=main-layout]")
    road.wait_shortcuts(a.app)
    return a


def start_capture(a, binding, what, timeout=30):
    """Turns the binding's row to "Custom" and starts a capture in its editor."""
    a.choose(f"[data-binding-row={binding}]", "Custom")
    a.click(a.wait_for(what, f".key-capture[data-binding={binding}]", timeout=timeout))
    a.wait_for("capturing", f".key-capture.capturing[data-binding={binding}]")


def withheld(binary, watcher, target_program, binding, keys, push_to_talk, key_name, releases_pass):
    label = f"withheld-{binding}-{'hold' if push_to_talk else 'tap'}"
    with road.new_sandbox(label, binary, "gruvo_keys", push_to_talk) as s:
        road.SHORTCUTS["gruvo_keys"] = (binding, keys)
        s.write_settings(bindings={"transcribe": road.binding("transcribe", "Transcribe", "", binding)})
        r = road.Road(s, ["--start-hidden"])
        target = road.Target(s, target_program)
        road.dictate(r, target, "gruvo_keys", push_to_talk, s.speech(road.SPOKEN))
        pasted = wait_until(f"{label}: the text", lambda: target.text() or None, timeout=60, required=False)
        check(pasted == road.FIXTURE_TEXT, f"{label}: the target received {pasted!r}")
        events = key_events(target, key_name)
        presses = [e for e in events if e[0] == "press"]
        releases = [e for e in events if e[0] == "release"]
        check(not presses, f"{label}: the target saw {key_name} go down: {events}")
        wanted = (2 if not push_to_talk else 1) if releases_pass else 0
        check(len(releases) == wanted, f"{label}: the target saw {len(releases)} releases of {key_name}: {events}")
        check(r.app.stop() == 0, f"{label}: the program did not end cleanly")


def typed_letters(binary, target_program, implementation):
    """The second hotkey is Shift+H; Direct typing types the fixture text's "H" as Shift+H."""
    label = f"typed-{implementation}"
    with road.new_sandbox(label, binary, implementation, True, paste_method="direct") as s:
        key, _ = road.SHORTCUTS[implementation]
        s.write_settings(bindings={
            "transcribe": road.binding("transcribe", "Transcribe", "", key),
            "transcribe_2": road.binding("transcribe_2", "Transcribe (2)", "", "shift+h")})
        r = road.Road(s)
        target = road.Target(s, target_program)
        road.dictate(r, target, implementation, True, s.speech(road.SPOKEN))
        typed = wait_until(f"{label}: the typed text", lambda: target.text() == road.FIXTURE_TEXT, timeout=60,
                           required=False)
        check(typed, f"{label}: the target holds {target.text()!r}")
        wait_until(f"{label}: the history row", lambda: road.history_rows(s), timeout=20, required=False)
        # A recording the typing started would begin within moments of it.
        time.sleep(1.5)
        check(r.recordings_started() == 1, f"{label}: {r.recordings_started()} recordings for one dictation")
        check("Recording started for binding transcribe_2" not in r.app.file_log(),
              f"{label}: the typed Shift+H started a dictation")
        check(r.app.stop() == 0, f"{label}: the program did not end cleanly")


def switch_to_shell(binary, shots):
    label = "switch-to-shell"
    with road.new_sandbox(label, binary, "gruvo_keys", False) as s:
        s.write_settings(bindings={
            "transcribe": road.binding("transcribe", "Transcribe", "", "ctrl_left+option_left+d"),
            "transcribe_2": road.binding("transcribe_2", "Transcribe (2)", "", "ctrl_right")})
        a = settings_window(s)
        a.go("advanced")
        a.choose(a.row(EN["settings.debug.keyboardImplementation.title"]), "Shell")
        notice = EN["settings.debug.keyboardImplementation.bindingsReset"]
        shown = wait_until(f"{label}: the reset notice", lambda: a.js(
            "return document.body.innerText.includes(arguments[0]);", notice), timeout=15, required=False)
        check(shown, f"{label}: the page did not say the bindings were reset")
        if shown:
            a.screenshot("hotkeys-switch-to-shell-reset.png")
        stored = s.read_settings()
        check(stored.get("keyboard_implementation") == "shell", f"{label}: stored {stored.get('keyboard_implementation')}")
        b = stored.get("bindings", {})
        check(b.get("transcribe", {}).get("current_binding") == "command_right",
              f"{label}: transcribe holds {b.get('transcribe')}")
        check(b.get("transcribe_2", {}).get("current_binding") == ""
              and b.get("transcribe_2", {}).get("shortcut_type") == "none", f"{label}: transcribe_2 holds {b.get('transcribe_2')}")
        check("Failed to register shortcut" not in a.app.file_log(), f"{label}: a binding failed to register")
        # The shell's grab of the right Super key now starts a dictation.
        started = road.start_recording(a.app, lambda: s.keys("key", "Super_R"),
                                       f"{label}: a dictation by Right Super", timeout=15, required=False)
        check(started, f"{label}: Right Super started nothing after the switch")
        if started:
            s.keys("key", "Escape")
        a.close()


def custom_on_empty_hotkey(binary, shots):
    label = "custom-on-empty"
    with road.new_sandbox(label, binary, "gruvo_keys", True) as s:
        a = settings_window(s)
        a.go("general")
        button = wait_until("Add Second Hotkey", lambda: a.js(
            "return Array.from(document.querySelectorAll('.add-hotkey button'))"
            ".find(b => b.textContent === arguments[0]) || null;", EN["settings.general.shortcuts.addSecondHotkey"]))
        a.click(button[sorvi_e2e.ELEMENT_KEY])
        a.wait_for("the second hotkey row", "[data-binding-row=transcribe_2]")
        start_capture(a, "transcribe_2", f"{label}: the capture editor", timeout=10)
        time.sleep(0.5)  # the key listener runs before the keys go down
        s.keys("key", "--delay", "80", "ctrl+alt+j")
        stored = wait_until(f"{label}: the chord stored", lambda: s.read_settings().get("bindings", {}).get(
            "transcribe_2", {}).get("current_binding") == "ctrl_left+option_left+j", timeout=15, required=False)
        check(stored, f"{label}: transcribe_2 holds {s.read_settings().get('bindings', {}).get('transcribe_2')}")
        a.screenshot("hotkeys-custom-second-hotkey.png")
        s.keys("keydown", "ctrl+alt+j")
        try:
            started = wait_until(f"{label}: a dictation by the new chord", lambda: "Recording started for binding "
                                 "transcribe_2" in a.app.file_log(), timeout=15, required=False)
            check(started, f"{label}: the captured chord started nothing")
        finally:
            s.keys("keyup", "ctrl+alt+j")
        a.close()


def capture_ends_with_focus(binary, target_program):
    label = "capture-focus"
    with road.new_sandbox(label, binary, "gruvo_keys", True) as s:
        a = settings_window(s)
        a.js("window.__capture = []; window.__SORVI__.listen('gruvo-keys-event', e => window.__capture.push("
             "e.payload.hotkey_string)); return 0;")
        main_window = s.focused_window()
        a.go("general")
        start_capture(a, "transcribe", "the capture field")
        before = s.read_settings()["bindings"]["transcribe"]["current_binding"]
        # Another application takes the focus; what is typed there is its own.
        target = road.Target(s, target_program)
        wait_until(f"{label}: the focus moved", lambda: s.focused_window() not in ("", main_window), timeout=10)
        time.sleep(0.5)
        s.keys("key", "h", "u", "n", "t", "e", "r", "2")
        wait_until(f"{label}: the typing in the other window", lambda: target.text() == "hunter2", timeout=10,
                   required=False)
        time.sleep(0.5)
        check(a.js("return window.__capture;") == [],
              f"{label}: the page received keys typed elsewhere: {a.js('return window.__capture;')}")
        after = s.read_settings()["bindings"]["transcribe"]["current_binding"]
        check(after == before, f"{label}: typing elsewhere changed the binding from {before!r} to {after!r}")
        check(poll(lambda: "Recording loop ended" in a.app.file_log(), 5),
              f"{label}: the capture did not end when the focus left")
        check(poll(lambda: not a.find(".key-capture.capturing"), 5), f"{label}: the editor still shows a capture")
        a.close()


def main():
    binary, watcher, target = sorvi_e2e.start_check(
        "usage: <sorvi binary> <fake_status_notifier_watcher> <target window>", 3,
        tools=("espeak-ng", "paplay", "pactl", "xclip", "pulseaudio", "WebKitWebDriver"))
    shots = sorvi_e2e.artefact_dir(binary)
    steps = [
        ("withheld right super hold",
         lambda: withheld(binary, watcher, target, "command_right", ["Super_R"], True, "Super_R", True)),
        ("withheld right super tap",
         lambda: withheld(binary, watcher, target, "command_right", ["Super_R"], False, "Super_R", True)),
        ("withheld chord", lambda: withheld(binary, watcher, target, "ctrl+alt+space", ["ctrl+alt+space"], True,
                                            "space", False)),
        ("typed letters gruvo_keys", lambda: typed_letters(binary, target, "gruvo_keys")),
        ("typed letters shell", lambda: typed_letters(binary, target, "shell")),
        ("switch to shell", lambda: switch_to_shell(binary, shots)),
        ("custom on empty hotkey", lambda: custom_on_empty_hotkey(binary, shots)),
        ("capture ends with the focus", lambda: capture_ends_with_focus(binary, target)),
    ]
    road.run_steps(steps)
    return sorvi_e2e.finish()


if __name__ == "__main__":
    sys.exit(main())

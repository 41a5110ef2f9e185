#!/usr/bin/python3
"""The text arrives whole while the user's keys are still coming up, and with no modifier of
theirs mixed into our keys.

Usage: test_dictation_keys.py <sorvi binary> <fake_status_notifier_watcher> <target window>
(inside the test environment).

Three dictations with real key timing (the X server's own keyboard, Sandbox.keys), each on a desktop of its own, the target
window's key log read afterwards:
- tap: the default Right Super tapped to start and pressed again to stop, held until well after
  the fast fixture model has finished (a paste then went out as Ctrl+Super+V and was lost);
- chord: Ctrl+Alt+Space held to talk and let go key by key, 80 ms apart, with auto-submit on
  (Ctrl+V went out with Alt down, and the Enter still followed);
- direct: Direct typing while Ctrl+Alt stay held for two seconds after the stop (every
  character went out as Ctrl+Alt+key).
Each must leave exactly the transcript in the entry, with no Control, Alt or Super in the state
of the text's keys. SORVI_E2E_ONLY=<word> runs the dictations whose name holds it.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dictation_road as road  # noqa: E402
import keys_and_targets as kt  # noqa: E402
import sorvi_e2e  # noqa: E402
from sorvi_e2e import check, wait_until  # noqa: E402

TRANSCRIBED = "Transcription completed in"


def log_count(r, text):
    return r.app.file_log().count(text)


def speak(r, s, speech, start_keys):
    """Starts a dictation with `start_keys` (a function), plays the speech, returns when it ended."""
    road.start_recording(r.app, start_keys)
    s.mic_play(speech).wait(timeout=60)


def arrived(name, target):
    text = wait_until(f"{name}: the text in the target", lambda: target.text() or None, timeout=30, required=False)
    # A second paste or a stray key would change it again.
    time.sleep(0.5)
    check(target.text() == road.FIXTURE_TEXT, f"{name}: the target holds {target.text()!r}, not {road.FIXTURE_TEXT!r}")
    return text


def tap(binary, target_program):
    name = "tap"
    with road.new_sandbox("keys-tap", binary, "gruvo_keys", False) as s:
        r = road.Road(s)
        target = road.Target(s, target_program)
        speak(r, s, s.speech(road.SPOKEN), lambda: s.keys("key", "Super_R"))
        done = log_count(r, TRANSCRIBED)
        mark = len(target.events)
        s.keys("keydown", "Super_R")
        # The finger stays on the key until the text is ready to go, and a while longer.
        wait_until(f"{name}: the transcription", lambda: log_count(r, TRANSCRIBED) > done, timeout=30)
        time.sleep(0.4)
        s.keys("keyup", "Super_R")
        arrived(name, target)
        presses = kt.key_presses(target, mark)
        v = [e for e in presses if e["key"] in ("v", "V")]
        check(v and all(e["state"] == kt.CONTROL for e in v), f"{name}: the paste key went out as {v}")
        check(r.app.stop() == 0, f"{name}: the program did not end cleanly")


def chord(binary, target_program):
    name = "chord"
    with road.new_sandbox("keys-chord", binary, "shell", True, auto_submit=True) as s:
        r = road.Road(s)
        target = road.Target(s, target_program)
        speak(r, s, s.speech(road.SPOKEN), lambda: s.keys("keydown", "ctrl", "alt", "space"))
        mark = len(target.events)
        for k in ("space", "ctrl", "alt"):
            s.keys("keyup", k)
            time.sleep(0.08)
        arrived(name, target)
        wait_until(f"{name}: the Enter", lambda: any(e["key"] == "Return" for e in kt.key_presses(target, mark)),
                   timeout=10, required=False)
        presses = kt.key_presses(target, mark)
        v = [e for e in presses if e["key"] in ("v", "V")]
        check(v and all(e["state"] == kt.CONTROL for e in v), f"{name}: the paste key went out as {v}")
        enter = [e for e in presses if e["key"] == "Return"]
        check(len(enter) == 1 and enter[0]["state"] == 0, f"{name}: the auto-submit went out as {enter}")
        check(r.app.stop() == 0, f"{name}: the program did not end cleanly")


def direct(binary, target_program):
    name = "direct"
    with road.new_sandbox("keys-direct", binary, "shell", True, paste_method="direct") as s:
        r = road.Road(s)
        target = road.Target(s, target_program)
        speak(r, s, s.speech(road.SPOKEN), lambda: s.keys("keydown", "ctrl", "alt", "space"))
        mark = len(target.events)
        done = log_count(r, TRANSCRIBED)
        s.keys("keyup", "space")
        wait_until(f"{name}: the transcription", lambda: log_count(r, TRANSCRIBED) > done, timeout=30)
        # Held well past the second the paste waits for them.
        time.sleep(2.0)
        s.keys("keyup", "alt", "ctrl")
        arrived(name, target)
        strays = kt.stray_modifiers(kt.key_presses(target, mark))
        check(not strays, f"{name}: typed keys carried the user's modifiers: {strays[:5]}")
        check(r.app.stop() == 0, f"{name}: the program did not end cleanly")
        check(not kt.keys_down(s.env), f"{name}: keys down after the end: {kt.keys_down(s.env)}")


def main():
    binary, _watcher, target_program = sorvi_e2e.start_check(
        __doc__, 3, tools=("espeak-ng", "paplay", "pactl", "xdotool", "pulseaudio"))
    road.run_steps([(step.__name__, step) for step in (tap, chord, direct)], binary, target_program)
    return sorvi_e2e.finish()


if __name__ == "__main__":
    sys.exit(main())

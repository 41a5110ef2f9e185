#!/usr/bin/python3
"""A dictation started right after the previous one: the shortcut is held for a short phrase and
let go, then pressed again 0.1, 0.15 and 0.3 s after that release, while the first text is still
on its way into the target. For the whole second recording the overlay must stay shown and the
tray icon must say "recording", also when the first paste ends in the middle of it; both go back
to idle once the second text has arrived. With a long paste delay the second press comes after
the first paste found the keys up and before its keystroke: the keystroke must still paste. A
chord begun during the paste's own Ctrl must still fire.

Usage: test_dictation_back_to_back.py <sorvi binary> <fake_status_notifier_watcher> <target window>
(inside the test environment). See dictation_road.py.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dictation_road  # noqa: E402
import sorvi_e2e  # noqa: E402
from dictation_road import (FIXTURE_TEXT, SHORTCUTS, Road, Target, new_sandbox, press,  # noqa: E402
                            tray_reader, tray_stage)
from sorvi_e2e import check, wait_until  # noqa: E402

GAPS = (0.1, 0.15, 0.3)
# A press that comes while the first dictation is still being transcribed is ignored by design;
# such a round is tried again. On a loaded machine the shortest gaps may never come after the
# transcription: such a gap tests nothing and is reported, but at least one gap must be tested.
TRIES = 4


def back_to_back(binary, target_program, watcher, implementation, gaps=GAPS, label="", **settings):
    name = f"back-to-back-{implementation}{label}"
    with new_sandbox(name, binary, implementation, True, watcher=watcher, **settings) as s:
        road = Road(s)
        tray = tray_reader(s, name)
        if tray is None:
            return
        target = Target(s, target_program)
        phrase = s.speech("hello there", name="phrase.wav")
        speech = s.speech("one, two, three, four, five, six, seven, eight, nine, ten.", name="long.wav")
        _, keys = SHORTCUTS[implementation]
        pasted = 0
        tested = []

        def pastes():
            return target.text().count(FIXTURE_TEXT)

        for gap in gaps:
            label = f"{name} {gap} s"
            for attempt in range(TRIES):
                # The first dictation: held while a phrase is spoken, then let go.
                dictation_road.start_recording(road.app, lambda: press(s, keys, down=True),
                                               f"{label}: the first recording")
                s.mic_play(phrase).wait(timeout=30)
                press(s, keys, down=False)
                released = time.monotonic()
                time.sleep(max(0.0, released + gap - time.monotonic()))
                before = road.recordings_started()
                press(s, keys, down=True)
                if sorvi_e2e.poll(lambda: road.recordings_started() > before, 2, interval=0.01):
                    break
                # Still transcribing the first one: the press was ignored. Let go and try again.
                press(s, keys, down=False)
                wait_until(f"{label}: the first text", lambda: pastes() == pasted + 1, timeout=30)
                pasted += 1
                wait_until(f"{label}: back to idle", lambda: tray_stage(tray()) == "tray_idle", timeout=10)
            else:
                print(f"NOTE: {label}: every press after the release found the first dictation still busy;"
                      " this gap was not tested", flush=True)
                continue
            tested.append(gap)

            # The whole second recording, the end of the first paste included.
            player = s.mic_play(speech)
            wait_until(f"{label}: the overlay shown", lambda: s.map_state(road.overlay) == "IsViewable", timeout=5,
                       required=False)
            icons, maps = set(), set()
            first_pasted_meanwhile = False
            while player.poll() is None:
                icons.add(tray_stage(tray()))
                maps.add(s.map_state(road.overlay))
                first_pasted_meanwhile = first_pasted_meanwhile or pastes() >= pasted + 1
                time.sleep(0.02)
            player.wait(timeout=30)
            icons.add(tray_stage(tray()))
            maps.add(s.map_state(road.overlay))
            press(s, keys, down=False)
            check(first_pasted_meanwhile, f"{label}: the first text did not arrive during the second recording")
            check(icons == {"tray_recording"}, f"{label}: the tray icon showed {sorted(icons)} while recording")
            check(maps == {"IsViewable"}, f"{label}: the overlay was {sorted(maps)} while recording")

            pasted += 2
            got = wait_until(f"{label}: both texts", lambda: pastes() == pasted, timeout=30, required=False)
            check(got, f"{label}: the target holds {target.text()!r}")
            check(wait_until(f"{label}: the tray idle", lambda: tray_stage(tray()) == "tray_idle", timeout=10,
                             required=False), f"{label}: the tray stayed {tray()}")
            check(wait_until(f"{label}: the overlay hidden", lambda: s.map_state(road.overlay) == "IsUnMapped",
                             timeout=10, required=False), f"{label}: the overlay stayed shown")
        check(tested, f"{name}: every press after a release found the first dictation still busy")
        check(road.app.stop() == 0, f"{name}: the program did not end cleanly on SIGTERM")


CONTROL = 4  # the target's modifier mask for Control
GIVEN_BACK = "went down on the user's keyboard while we held it"


def ctrl_during_our_keystroke(binary, target_program, watcher):
    """The next dictation's chord (Ctrl+Alt+Space, pressed key by key) begins with its Ctrl while our
    Ctrl+V holds Ctrl: once our Ctrl is up, the person's must still count, or the chord never
    fires (and Alt+Space goes to the window manager's menu)."""
    name = "back-to-back-shell-ctrl"
    with new_sandbox(name, binary, "shell", True, watcher=watcher) as s:
        road = Road(s)
        target = Target(s, target_program)
        phrase = s.speech("hello there", name="phrase.wav")
        _, keys = SHORTCUTS["shell"]

        def our_keys(key, type_, state=None):
            with target.lock:
                return [e for e in target.events if e.get("event") == "key" and e.get("key") == key
                        and e.get("type") == type_ and (state is None or e.get("state", 0) & state)]

        for attempt in range(TRIES):
            label = f"{name} try {attempt + 1}"
            dictation_road.start_recording(road.app, lambda: press(s, keys, down=True), f"{label}: the first recording")
            s.mic_play(phrase).wait(timeout=30)
            pastes_before = len(our_keys("v", "press", CONTROL))
            ctrl_ups_before = len(our_keys("Control_L", "release"))
            press(s, keys, down=False)
            wait_until(f"{label}: our Ctrl+V", lambda: len(our_keys("v", "press", CONTROL)) > pastes_before,
                       timeout=30, interval=0.005)
            started_before = road.recordings_started()
            s.keys("keydown", "Control_L")
            wait_until(f"{label}: our Ctrl let go", lambda: len(our_keys("Control_L", "release")) > ctrl_ups_before,
                       timeout=10)
            time.sleep(0.05)
            s.keys("keydown", "Alt_L")
            s.keys("keydown", "space")
            started = sorvi_e2e.poll(lambda: road.recordings_started() > started_before, 5, interval=0.02)
            if started:
                s.mic_play(phrase).wait(timeout=30)
            s.keys("keyup", "space")
            s.keys("keyup", "Alt_L")
            s.keys("keyup", "Control_L")
            check(started, f"{label}: Ctrl, then Alt and Space held after our paste started no recording")
            if not started:
                break
            wait_until(f"{label}: the second text", lambda: target.text().count(FIXTURE_TEXT) == 2 * (attempt + 1),
                       timeout=30)
            if GIVEN_BACK in road.app.file_log():
                break
            # The person's Ctrl came after ours was up: nothing was tested. Again.
        else:
            print(f"NOTE: {name}: the person's Ctrl never came while ours was held; not tested", flush=True)
        check(road.app.stop() == 0, f"{name}: the program did not end cleanly on SIGTERM")


if __name__ == "__main__":
    sys.exit(dictation_road.main(
        [(f"back to back {implementation}",
          lambda b, w, t, shots, i=implementation: back_to_back(b, t, w, i))
         for implementation in ("gruvo_keys", "shell")]
        + [(f"back to back {implementation}, pressed during the paste delay",
            lambda b, w, t, shots, i=implementation: back_to_back(b, t, w, i, gaps=(0.1,), label="-delay",
                                                                  paste_delay_ms=500))
           for implementation in ("gruvo_keys", "shell")]
        + [("back to back shell, the next Ctrl pressed during our Ctrl+V",
            lambda b, w, t, shots: ctrl_during_our_keystroke(b, t, w))]))

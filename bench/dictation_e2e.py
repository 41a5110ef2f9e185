#!/usr/bin/python3
"""By-hand benchmark: whole dictations in the real program, as a user makes them.

Usage: bench/dictation_e2e.py build/sorvi [dictations]   (default 20; needs Xvfb, PulseAudio,
espeak-ng; the script makes its own desktop and sound server, as the end-to-end tests do)

The program runs in portable mode with the streaming Moonshine fixture as its model, the target
window holding the focus. Each dictation: the transcribe shortcut (right Super) pressed on
the X server's own keyboard, speech played into the virtual microphone, the shortcut released; the fixture text then
arrives in the target's entry. Measured, on the one monotonic clock of the machine:
  (a) press -> microphone capturing: until the program reports the recording started (the
      stream open and the recorder collecting), read from its console as the line arrives;
  (b) release -> text in the target's entry, minus the engine's own time as the program logs
      it ("Transcription completed in <n>ms").
(a) runs with the microphone on demand and always on; (b) is reported for both. One dictation
before the measured ones loads the model and is left out.
"""
import math
import os
import re
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import sorvi_e2e as e2e  # noqa: E402
from sorvi_e2e import wait_until  # noqa: E402
from e2e_dictation import FIXTURE_TEXT, TimedTarget, install_fixture, pastes, wait_log  # noqa: E402

STARTED = "Recording started for binding transcribe"
ENGINE = re.compile(r"Transcription completed in (\d+)ms")
SHORTCUT = "Super_R"   # the default transcribe binding, the right Super key


class Keyboard:
    """Key events of the X server's own keyboard on one sandbox (xdotool's XTest keys never fire a
    hotkey); each call returns the time the server has taken the event."""

    def __init__(self, box):
        self.box = box

    def key(self, name, down):
        self.box.keys("keydown" if down else "keyup", name)
        return time.monotonic()

    def close(self):
        pass


class Console:
    """The program's console lines, each stamped as it arrives."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            now = time.monotonic()
            with self.lock:
                self.lines.append((now, raw.decode("utf-8", "replace")))

    def first_after(self, t0, predicate):
        with self.lock:
            return next(((t, line) for t, line in self.lines if t >= t0 and predicate(line)), None)


def one_dictation(box, keyboard, console, target, speech):
    """(a) and (b) of one dictation in ms; (b) is None when the dictation ended before the
    release (then it measures nothing of the release)."""
    count = pastes(target)
    pressed = keyboard.key(SHORTCUT, True)
    started = e2e.poll(lambda: console.first_after(pressed, lambda l: STARTED in l), 5, interval=0.001)
    if not started:
        keyboard.key(SHORTCUT, False)
        print("  the press started no recording within 5 s", flush=True)
        return None, None
    t_capture, _ = started
    box.mic_play(speech).wait(timeout=30)
    released = keyboard.key(SHORTCUT, False)
    wait_until("the text in the target", lambda: pastes(target) == count + 1, timeout=30, interval=0.005)
    t_text = target.when(lambda text: text.count(FIXTURE_TEXT) == count + 1)
    t_engine, line = wait_until("the engine's time", lambda: console.first_after(pressed, ENGINE.search), timeout=10)
    if t_engine < released:
        print(f"  the dictation ended {(released - t_engine) * 1000:.0f} ms before the release", flush=True)
        return (t_capture - pressed) * 1000.0, None
    engine = int(ENGINE.search(line).group(1)) / 1000.0
    return (t_capture - pressed) * 1000.0, (t_text - released - engine) * 1000.0


def run_mode(binary, always_on, runs):
    mode = "always-on" if always_on else "on-demand"
    box = e2e.Sandbox(f"bench-{mode}", binary, bus=True, keyring=True, pulse=True, portable=True)
    try:
        install_fixture(box, binary, always_on_microphone=always_on)
        speech = box.speech("hello world, this is a benchmark.")
        proc = box.spawn([box.exe], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         env=dict(box.env, SORVI_LOG="debug"))
        console = Console(proc.stdout)
        app = e2e.App(box, proc, None, None)
        wait_log(app, "Input simulation initialized successfully", timeout=60)
        wait_log(app, "Shortcuts initialized successfully", timeout=30)
        target = TimedTarget(box)
        keyboard = Keyboard(box)
        try:
            capture, text = [], []
            done = missed = 0
            while done < runs + 1:
                a, b = one_dictation(box, keyboard, console, target, speech)
                if a is None:
                    missed += 1
                    if missed > 5:
                        raise e2e.Failure(f"{mode}: {missed} presses started no recording")
                    time.sleep(1.0)
                    continue
                i = done
                done += 1
                wait_log(app, "Text pasted successfully", done)
                time.sleep(0.3)  # the coordinator back to idle, well past its 30 ms debounce
                if i == 0:
                    print(f"{mode}: warm-up (model load) capture {a:.1f} ms", flush=True)
                    continue
                capture.append(a)
                if b is not None:
                    text.append(b)
                shown = "-" if b is None else f"{b:7.1f}"
                print(f"{mode} #{i:2}: press->capturing {a:7.1f} ms   release->text-engine {shown:>7} ms", flush=True)
            return capture, text
        finally:
            keyboard.close()
    finally:
        box.close()


def p95(values):
    """Nearest rank."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.95 * len(ordered)) - 1)]


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    results = {}
    for always_on in (False, True):
        results["always-on" if always_on else "on-demand"] = run_mode(binary, always_on, runs)
    print()
    print(f"{'':10} {'press->capturing':>26} {'release->text minus engine':>30}")
    print(f"{'':10} {'median':>12} {'p95':>12} {'median':>15} {'p95':>12}   (ms)")
    for mode, (capture, text) in results.items():
        print(f"{mode:10} {statistics.median(capture):12.1f} {p95(capture):12.1f} "
              f"{statistics.median(text):15.1f} {p95(text):12.1f}   ({len(capture)} / {len(text)} dictations)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

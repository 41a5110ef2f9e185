"""A program set up for whole dictations, for the scripts that drive them from outside.

`dictation_sandbox` gives a sandbox (portable program, private bus and sound server) with the
streaming Moonshine fixture installed under the catalogue's folder name and selected, the
program started with its page up and its input simulation ready, and the target window holding
the focus. The fixture's graphs answer every recording of two seconds or more (the program pads
every recording to more than that) with FIXTURE_TEXT.
"""
import contextlib
import json
import math
import os
import sqlite3
import struct
import subprocess
import threading
import time
import wave

import sorvi_e2e as e2e
from sorvi_e2e import wait_until

MODEL_ID = "moonshine-tiny-streaming-en"
FIXTURE_TEXT = "Hello world caf\u00e9<>! again"
SPEECH = "hello world, this is a dictation test of the whole program."


class TargetWindow:
    """The tests' paste target (tests/support/programs/target_window.cpp) on the sandbox's
    display; its reports are read on a thread of their own, each with its arrival time."""

    def __init__(self, box):
        program = os.path.join(e2e.build_dir(box.binary), "tests", "sorvi_target_window")
        self.process = box.spawn([program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._lock = threading.Lock()
        self._texts = []      # (monotonic time, whole text of the entry)
        self.window = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        wait_until("the target window's focus", lambda: self.window is not None, timeout=15)

    def _read(self):
        for line in self.process.stdout:
            now = time.monotonic()
            try:
                report = json.loads(line)
            except ValueError:
                continue
            with self._lock:
                if report.get("event") == "ready":
                    self.window = report.get("window")
                elif report.get("event") == "text":
                    self._texts.append((now, report.get("text", "")))

    def text(self):
        with self._lock:
            return self._texts[-1][1] if self._texts else ""

    def pastes(self):
        """How many times the fixture text stands in the entry."""
        return self.text().count(FIXTURE_TEXT)

    def when(self, predicate):
        """The arrival time of the first report whose text satisfies `predicate`, or None."""
        with self._lock:
            return next((t for t, text in self._texts if predicate(text)), None)


def history_rows(box):
    """The history, newest first, as dictionaries (empty before the database exists)."""
    path = os.path.join(box.data_dir, "history.db")
    if not os.path.exists(path):
        return []
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
        try:
            db.row_factory = sqlite3.Row
            return [dict(r) for r in db.execute(
                "SELECT file_name, transcription_text, post_processed_text FROM transcription_history "
                "ORDER BY timestamp DESC, id DESC")]
        finally:
            db.close()
    except sqlite3.Error:
        return []


def recording_stats(box, file_name):
    """(seconds, RMS of the loudest 100 ms) of a WAV in the recordings folder."""
    with wave.open(os.path.join(box.data_dir, "recordings", file_name)) as w:
        rate, frames = w.getframerate(), w.getnframes()
        data = w.readframes(frames)
    samples = struct.unpack(f"<{len(data) // 2}h", data)
    window = max(1, rate // 10)
    loudest = 0.0
    for i in range(0, len(samples), window):
        block = samples[i:i + window]
        loudest = max(loudest, math.sqrt(sum(s * s for s in block) / len(block)) / 32768.0)
    return frames / rate, loudest


def recording_holds_speech(box, file_name):
    try:
        _seconds, loudest = recording_stats(box, file_name)
    except (OSError, wave.Error, struct.error):
        return False
    return loudest > 0.02


def log_count(app, text):
    return app.file_log().count(text)


def wait_log(app, text, count=1, timeout=e2e.STEP_TIMEOUT):
    """Waits until the program's log file holds `text` at least `count` times."""
    return wait_until(f"{count}x {text!r} in the log", lambda: log_count(app, text) >= count, timeout=timeout,
                      interval=0.02)


@contextlib.contextmanager
def dictation_sandbox(name, binary, *, pulse=True, settings=None, automation=False):
    """Yields (sandbox, app, target, speech WAV)."""
    box = e2e.Sandbox(name, binary, bus=True, pulse=pulse, portable=True)
    try:
        box.install_model(e2e.fixture_path(binary, "engines", "moonshine_streaming"), MODEL_ID, MODEL_ID)
        box.write_settings(**(settings or {}))
        speech = box.speech(SPEECH)
        app = box.start(automation=automation, wait="inspector" if automation else "window")
        # The page sets up the input simulation once it is past onboarding; a paste needs it.
        wait_log(app, "Input simulation initialized successfully", timeout=60)
        target = TargetWindow(box)
        yield box, app, target, speech
    except BaseException:
        box.show_logs()
        raise
    else:
        if e2e.FAILURES:
            box.show_logs()
    finally:
        box.close()

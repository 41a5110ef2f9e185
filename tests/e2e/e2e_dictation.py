"""A program set up for dictations driven from outside it (second launches, signals, failures,
the benchmark), on the pieces of dictation_road.

`dictation_sandbox` gives a sandbox (portable program, private bus with a keyring, private sound
server) with the streaming Moonshine fixture installed and selected, the program started with
its page up and its input simulation ready, and the paste target holding the focus.
"""
import contextlib
import json
import os
import signal
import time
import wave

import sorvi_e2e as e2e
from dictation_road import FIXTURE, FIXTURE_TEXT, MODEL_FOLDER, MODEL_ID, Target, history_rows, speech_level
from sorvi_e2e import wait_until

SPEECH = "hello world, this is a dictation test of the whole program."
STARTED = "Recording started for binding transcribe"
TASK = "Starting async transcription task"
PASTED = "Text pasted successfully"

__all__ = ["FIXTURE_TEXT", "MODEL_FOLDER", "MODEL_ID", "PASTED", "STARTED", "TASK", "TimedTarget", "dictate",
           "dictation_sandbox", "history_rows", "install_fixture", "log_count", "pastes", "recording_holds_speech",
           "recording_seconds", "wait_log"]


class TimedTarget(Target):
    """The paste target with the arrival time of each of its reports."""

    def __init__(self, box):
        super().__init__(box, os.path.join(e2e.build_dir(box.binary), "tests", "sorvi_target_window"))

    def _read(self):
        for line in self.proc.stdout:
            now = time.monotonic()
            try:
                event = json.loads(line)
            except ValueError:
                continue
            event["at"] = now
            with self.lock:
                self.events.append(event)

    def when(self, predicate):
        """When the entry first held a text satisfying `predicate`, or None."""
        with self.lock:
            return next((e["at"] for e in self.events if e.get("event") == "text" and predicate(e["text"])), None)


def pastes(target):
    """How many times the fixture text stands in the target's entry."""
    return target.text().count(FIXTURE_TEXT)


def recording_path(box, file_name):
    return os.path.join(box.data_dir, "recordings", file_name)


def recording_holds_speech(box, file_name):
    path = recording_path(box, file_name)
    return os.path.isfile(path) and speech_level(path) > 0.01


def recording_seconds(box, file_name):
    with wave.open(recording_path(box, file_name)) as w:
        return w.getnframes() / w.getframerate()


def log_count(app, text):
    return app.file_log().count(text)


def wait_log(app, text, count=1, timeout=e2e.STEP_TIMEOUT):
    """Waits until the program's log file holds `text` at least `count` times."""
    return wait_until(f"{count}x {text!r} in the log", lambda: log_count(app, text) >= count, timeout=timeout,
                      interval=0.02)


def dictate(box, app, speech, *, started=True):
    """One plain dictation toggled by SIGUSR2 with the speech played in between; returns once
    the transcription task runs. With started=False only the first signal is sent (a start
    that is expected to fail)."""
    tasks = log_count(app, TASK)
    starts = log_count(app, STARTED)
    app.send(signal.SIGUSR2)
    if not started:
        return
    wait_log(app, STARTED, starts + 1)
    box.mic_play(speech).wait(timeout=30)
    app.send(signal.SIGUSR2)
    wait_log(app, TASK, tasks + 1)


def install_fixture(box, binary, **settings):
    fixture = e2e.fixture_path(binary, *FIXTURE)
    if not os.path.isdir(fixture):
        raise e2e.Failure(f"the fixture model is missing: {fixture}")
    box.install_model(fixture, MODEL_FOLDER, model_id=MODEL_ID)
    box.write_settings(**settings)


@contextlib.contextmanager
def dictation_sandbox(name, binary, *, settings=None, automation=False):
    """Yields (sandbox, app, target, speech WAV)."""
    box = e2e.Sandbox(name, binary, bus=True, keyring=True, pulse=True, portable=True)
    try:
        install_fixture(box, binary, **(settings or {}))
        speech = box.speech(SPEECH)
        app = box.start(automation=automation, wait="inspector" if automation else "window")
        # The page sets up the input simulation once it is past onboarding; a paste needs it.
        wait_log(app, "Input simulation initialized successfully", timeout=60)
        target = TimedTarget(box)
        yield box, app, target, speech
    except BaseException:
        box.show_logs()
        raise
    else:
        if e2e.FAILURES:
            box.show_logs()
    finally:
        box.close()

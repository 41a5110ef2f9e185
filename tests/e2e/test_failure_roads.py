#!/usr/bin/python3
"""Dictations that meet a failure the user can cause, in the real program.

Usage: test_failure_roads.py <path of the sorvi binary>   (inside the test environment)

Each road runs on a desktop and a PulseAudio server of its own, so taking devices away disturbs
no other test (the sound server killed mid-recording: test_sound_server_killed.py).
- No capture source at all (the virtual microphone and the null sinks whose monitors would
  stand in for it unloaded): the page gets the recording error and shows it, the overlay hides,
  the program goes on; with the microphone back the next dictation pastes.
- The model folder removed while idle: the next dictation fails with the load's error text,
  pastes nothing and writes no row; with the folder back the next one pastes.
"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sorvi_e2e as e2e  # noqa: E402
from sorvi_e2e import Failure, check, wait_until  # noqa: E402
from e2e_dictation import (MODEL_FOLDER, MODEL_ID, STARTED, dictate, dictation_sandbox, history_rows,  # noqa: E402
                           log_count, pastes, wait_log)

OVERLAY_TITLE = "Recording"


def overlay_hidden(box):
    return not box.viewable(OVERLAY_TITLE)


def listen_for_recording_errors(driver):
    driver.execute("""
        window.__recordingErrors = [];
        window.__SORVI__.listen('recording-error', e => window.__recordingErrors.push(e.payload));
    """)


def recording_errors(driver):
    return driver.execute("return window.__recordingErrors || [];")


def page_alerts(driver):
    return driver.execute("return Array.from(document.querySelectorAll('.toast-error')).map(t => t.textContent);")


def capture_sources(box):
    return [line.split("\t")[1] for line in box.pactl("list", "short", "sources").stdout.splitlines() if "\t" in line]


def unload_modules(box, *kinds):
    """Unloads every module of these kinds; returns the argument lines to load them again."""
    unloaded = []
    for line in box.pactl("list", "short", "modules").stdout.splitlines():
        fields = line.split("\t")
        if len(fields) >= 3 and fields[1] in kinds:
            check(box.pactl("unload-module", fields[0]).returncode == 0, f"unloading {fields[1]} failed")
            unloaded.append((fields[1], fields[2]))
    return unloaded


def no_microphone(binary):
    with dictation_sandbox("no-mic", binary, automation=True) as (box, app, target, speech):
        driver = box.attach_driver(app)
        driver.wait_bridge()
        wait_until("the main layout", lambda: driver.try_find("[data-testid=main-layout]"))
        listen_for_recording_errors(driver)
        # The remap source first: it rests on the monitor of a null sink.
        removed = unload_modules(box, "module-remap-source") + unload_modules(box, "module-null-sink")
        check(capture_sources(box) == [], f"capture sources left: {capture_sources(box)}")

        dictate(box, app, speech, started=False)
        errors = wait_until("the recording error on the page", lambda: recording_errors(driver), timeout=15,
                            required=False) or []
        check(len(errors) == 1, f"recording errors on the page: {errors!r}")
        if errors:
            print(f"recording error on the page: {errors[0]!r}", flush=True)
            check("No input device found" in errors[0] and errors[0].startswith("Failed to open"),
                  f"recording error text {errors[0]!r}")
            alerts = wait_until("the error shown", lambda: page_alerts(driver), timeout=10, required=False) or []
            check(any(errors[0] in a for a in alerts), f"the page shows {alerts!r}")
        wait_until("the overlay hidden", lambda: overlay_hidden(box), timeout=10, required=False)
        check(log_count(app, STARTED) == 0, "a recording started with no capture source")

        # A second try fails the same way: the coordinator stayed idle.
        dictate(box, app, speech, started=False)
        wait_until("a second recording error", lambda: len(recording_errors(driver)) == 2, timeout=15,
                   required=False)
        check(app.alive(), "the program ended without a capture source")

        for kind, args in removed[::-1]:
            check(box.pactl("load-module", kind, *args.split()).returncode == 0, f"reloading {kind} failed")
        box.pactl("set-default-source", "mic")
        dictate(box, app, speech)
        wait_until("the text pasted with the microphone back", lambda: pastes(target) == 1, timeout=30,
                   required=False)
        wait_until("the overlay hidden after the paste", lambda: overlay_hidden(box), timeout=10, required=False)


def model_removed(binary):
    with dictation_sandbox("model-gone", binary) as (box, app, target, speech):
        folder = os.path.join(box.data_dir, "models", MODEL_FOLDER)
        kept = box.path("kept-model")
        shutil.move(folder, kept)

        dictate(box, app, speech)
        expected = f"Complete model directory not found: {MODEL_ID}"
        wait_log(app, f"Failed to load model: {expected}", 1, timeout=15)
        wait_log(app, "Global Shortcut Transcription error: Model is not loaded for transcription.", 1, timeout=15)
        wait_until("the overlay hidden", lambda: overlay_hidden(box), timeout=10, required=False)
        time.sleep(1)
        check(target.text() == "", f"something was pasted without a model: {target.text()!r}")
        check(history_rows(box) == [], "a history row was written without a model")
        check(app.alive(), "the program ended without its model")

        shutil.move(kept, folder)
        dictate(box, app, speech)
        wait_until("the text pasted with the model back", lambda: pastes(target) == 1, timeout=30, required=False)
        check(len(history_rows(box)) == 1, f"{len(history_rows(box))} rows after the model came back")


def main():
    binary, = e2e.start_check(__doc__, 1, display=False, tools=(
        "Xvfb", "pulseaudio", "pactl", "paplay", "espeak-ng", "dbus-daemon", "WebKitWebDriver", "xdotool"))
    for road in (no_microphone, model_removed):
        try:
            road(binary)
        except Failure as e:
            check(False, f"{road.__name__}: {e}")
    return e2e.finish()


if __name__ == "__main__":
    sys.exit(main())

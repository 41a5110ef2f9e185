#!/usr/bin/python3
"""Dictations driven from outside the running program: a second launch with
`--toggle-transcription`, and SIGUSR2.

Usage: test_remote_control.py <path of the sorvi binary>   (inside the test environment)

The program runs in portable mode on a desktop of the test's own (Xvfb, bus, PulseAudio with a
virtual microphone) with the streaming Moonshine fixture installed as the catalogue's model. The
target window holds the focus. Each road: start, speech into the microphone, stop; the fixture's
text arrives in the target's entry and the history gains a row with that text and a WAV that
holds the speech.
"""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sorvi_e2e as e2e  # noqa: E402
from sorvi_e2e import Failure, check, wait_until  # noqa: E402
from e2e_dictation import (FIXTURE_TEXT, dictation_sandbox, history_rows, log_count, pastes,  # noqa: E402
                           recording_holds_speech, wait_log)

STARTED = "Recording started for binding transcribe"
PASTED = "Text pasted successfully"


def second_launch(box, *args):
    """A second start of the program: it hands its arguments to the running one and ends."""
    r = box.run(*args, timeout=20)
    check(r.returncode == 0, f"the second launch {args} ended with {r.returncode}: {r.stderr.strip()}")


def new_row(box, rows_before, what):
    rows = wait_until(what, lambda: (lambda r: r if len(r) > rows_before else None)(history_rows(box)),
                      timeout=15, required=False) or []
    check(len(rows) in (0, rows_before + 1), f"{len(rows) - rows_before} history rows for one dictation")
    return rows[-1] if len(rows) > rows_before else None


def toggle_by_second_launch(box, app, target, speech):
    second_launch(box, "--toggle-transcription")
    wait_log(app, STARTED, 1)
    check("Received" not in app.file_log(), "a second launch reached the program as a signal")
    player = box.mic_play(speech)
    check(wait_until("the overlay shown while recording", lambda: box.viewable("Recording"), timeout=10,
                     required=False), "no overlay while the second-launch dictation records")
    player.wait(timeout=30)
    second_launch(box, "--toggle-transcription")
    wait_until("the fixture text in the target", lambda: pastes(target) == 1, timeout=30, required=False)
    check(target.text() == FIXTURE_TEXT, f"the target holds {target.text()!r}")
    row = new_row(box, 0, "a history row after the second launches")
    if row:
        file_name, text = row
        check(text == FIXTURE_TEXT, f"history row text {text!r}")
        check(recording_holds_speech(box, file_name), "the recording of the second-launch road holds no speech")
    wait_log(app, PASTED, 1)
    wait_until("the overlay hidden after the second-launch road", lambda: not box.viewable("Recording"), timeout=10,
               required=False)


def sigusr2_road(box, app, target, speech):
    """SIGUSR2 toggles a plain dictation: one signal starts it, the next stops it and the text is
    pasted. (Two signals sent back to back are not one press here: whether they collapse depends
    on when the signal thread and the coordinator get to them, which a loaded machine decides; the
    unit tests hold that case.)"""
    rows_before = len(history_rows(box))
    app.send(signal.SIGUSR2)
    wait_log(app, STARTED, 2)
    box.mic_play(speech).wait(timeout=30)
    check(log_count(app, "Starting async transcription task") == 1,
          "the recording of the SIGUSR2 road stopped before the second signal")
    app.send(signal.SIGUSR2)
    wait_until("the fixture text twice in the target", lambda: pastes(target) == 2, timeout=30, required=False)
    check(target.text() == FIXTURE_TEXT * 2, f"the target holds {target.text()!r}")
    row = new_row(box, rows_before, "a history row after SIGUSR2")
    if row:
        file_name, text = row
        check(text == FIXTURE_TEXT, f"history row text {text!r}")
        check(recording_holds_speech(box, file_name), "the recording of the SIGUSR2 road holds no speech")
    wait_log(app, PASTED, 2)
    wait_until("the overlay hidden after the SIGUSR2 road", lambda: not box.viewable("Recording"), timeout=10,
               required=False)


def main():
    binary, = e2e.start_check(__doc__, 1, display=False,
                              tools=("Xvfb", "pulseaudio", "pactl", "paplay", "espeak-ng", "dbus-daemon"))
    try:
        with dictation_sandbox("remote", binary) as (box, app, target, speech):
            toggle_by_second_launch(box, app, target, speech)
            sigusr2_road(box, app, target, speech)
            check(app.alive(), "the program ended during the remote-control roads")
    except Failure as e:
        check(False, str(e))
    return e2e.finish()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The sound server killed in the middle of a dictation, with the microphone on demand and
always on, in the real program.

Usage: test_sound_server_killed.py <path of the sorvi binary>   (inside the test environment)

Each run has a PulseAudio server of its own, killed as a crash would (no goodbye to its
clients). The recording ends with what it had: the text is pasted and the row's WAV holds the
speech from before the kill. With the server gone the next dictation cannot open the
microphone and says so; once a new server runs, the one after records and pastes again (the
always-on stream is opened anew rather than left dead).
"""
import os
import signal
import sys
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sorvi_e2e as e2e  # noqa: E402
from sorvi_e2e import Failure, check, wait_until  # noqa: E402
from e2e_dictation import (FIXTURE_TEXT, STARTED, dictate, dictation_sandbox, history_rows, log_count,  # noqa: E402
                           pastes, recording_holds_speech, recording_seconds, wait_log)

OPEN_FAILED = "Failed to open microphone stream"


def overlay_hidden(box):
    return not box.viewable("Recording")


def speech_playing(box):
    """Whether a stream plays into the virtual microphone's feed sink (not the speaker, where
    the start sound goes)."""
    sinks = [line.split("\t") for line in box.pactl("list", "short", "sinks").stdout.splitlines()]
    feed = next((fields[0] for fields in sinks if len(fields) > 1 and fields[1] == box.mic_feed), None)
    inputs = [line.split("\t") for line in box.pactl("list", "short", "sink-inputs").stdout.splitlines()]
    return feed is not None and any(len(fields) > 1 and fields[1] == feed for fields in inputs)


def speech_seconds(wav):
    with wave.open(wav) as w:
        return w.getnframes() / w.getframerate()


def server_killed(binary, always_on):
    mode = "always-on" if always_on else "on-demand"
    with dictation_sandbox(f"pulse-killed-{mode}", binary, settings={"always_on_microphone": always_on}) as (
            box, app, target, speech):
        app.send(signal.SIGUSR2)
        wait_log(app, STARTED, 1)
        started = time.monotonic()
        player = box.mic_play(speech)
        # The whole utterance must have reached the recording before the kill, however slowly
        # the player gets going on a busy machine: a recording cut inside its first syllable
        # holds no speech to keep, and rightly gives no text.
        wait_until(f"{mode}: the speech playing", lambda: speech_playing(box), timeout=15)
        time.sleep(speech_seconds(speech) + 0.5)
        killed = time.monotonic()
        box.pulse.kill()
        box.pulse.wait()
        player.wait(timeout=10)
        time.sleep(0.5)
        app.send(signal.SIGUSR2)
        wait_until(f"{mode}: the text pasted after the server died", lambda: pastes(target) == 1, timeout=30,
                   required=False)
        rows = wait_until(f"{mode}: a history row", lambda: history_rows(box), timeout=15, required=False) or []
        if rows:
            file_name, text = rows[-1]
            check(text == FIXTURE_TEXT, f"{mode}: row text {text!r}")
            check(recording_holds_speech(box, file_name), f"{mode}: the recording holds no speech from before the kill")
            seconds = recording_seconds(box, file_name)
            before_kill = killed - started
            check(seconds < before_kill + 2.0,
                  f"{mode}: the recording runs {seconds:.1f} s of {before_kill:.1f} s before the kill: it went on past it")
        wait_until(f"{mode}: the overlay hidden", lambda: overlay_hidden(box), timeout=10, required=False)

        # No server: the microphone cannot open; the program says so and stays idle.
        failures = log_count(app, OPEN_FAILED)
        dictate(box, app, speech, started=False)
        wait_log(app, OPEN_FAILED, failures + 1, timeout=15)
        wait_until(f"{mode}: the overlay hidden after the failed start", lambda: overlay_hidden(box), timeout=10,
                   required=False)
        check(app.alive(), f"{mode}: the program ended with the sound server gone")

        box.restart_pulse()
        dictate(box, app, speech)
        wait_until(f"{mode}: the text pasted with a new server", lambda: pastes(target) == 2, timeout=30,
                   required=False)
        # The row is written beside the paste, not before it.
        wait_until(f"{mode}: two history rows", lambda: len(history_rows(box)) == 2, timeout=15, required=False)


def main():
    binary, = e2e.start_check(__doc__, 1, display=False,
                              tools=("Xvfb", "pulseaudio", "pactl", "paplay", "espeak-ng", "dbus-daemon", "xdotool"))
    for always_on in (False, True):
        try:
            server_killed(binary, always_on)
        except Failure as e:
            check(False, str(e))
    return e2e.finish()


if __name__ == "__main__":
    sys.exit(main())

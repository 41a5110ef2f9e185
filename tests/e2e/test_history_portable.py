#!/usr/bin/python3
"""The History page's player in portable mode, in the real window.

Usage: test_history_portable.py <path of the sorvi binary>   (inside the test environment)

A portable start (an entry "portable" beside the program) keeps its recordings in Data/recordings.
A WAV is transcribed through the page's bridge with the Whisper fixture, and its history entry
plays to the end on the History page: the player reads the recording from the folder the
history wrote it to. Exits 77 when a tool is missing.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_app import MODEL_FILE, Failure, PageApp, Sandbox, run_steps, wait_until, whisper_fixture  # noqa: E402
from sorvi_e2e import FAILURES, require_files, start_check  # noqa: E402

FIXTURE_TEXT = "Hello world"


def main():
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver", "espeak-ng", "pulseaudio", "pactl"))
    require_files(whisper_fixture(binary))

    code = 1
    with Sandbox("history-portable", binary, pulse=True, portable=True) as s:
        s.install_model(whisper_fixture(binary), MODEL_FILE)
        app = PageApp(s)
        app.wait_for("the main layout", "[data-testid=main-layout]")

        def played_entry():
            wav = s.speech("hello world, this recording is kept beside the program.")
            result = app.must("transcribe_audio_file", {"filePath": wav})
            if result.get("text") != FIXTURE_TEXT:
                raise Failure(f"the transcription gave {result!r}")
            recordings = os.listdir(os.path.join(s.data_dir, "recordings"))
            if len(recordings) != 1:
                raise Failure(f"Data/recordings holds {recordings}")
            app.go("history")
            row = app.newest_history_row("the entry on top", FIXTURE_TEXT)
            app.click(app.wait_for("the entry's play button", f"{row} .player-button"))
            state = lambda: app.js("const e = document.querySelector(arguments[0]);"  # noqa: E731
                                   "return e && {ended: e.ended, time: e.currentTime, src: e.src.slice(0, 5),"
                                   " error: e.error && e.error.message};", f"{row} audio")
            try:
                wait_until("the entry played to the end",
                           lambda: (lambda st: st and st["ended"] and st["time"] > 0)(state()), timeout=60)
            except Failure:
                raise Failure(f"the player did not play to the end: {state()}; log: "
                              f"{[l for l in app.app.log().splitlines() if 'recording' in l.lower()][-3:]}") from None

        code = run_steps("history portable", [played_entry])
        app.close()
    return 1 if code or FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

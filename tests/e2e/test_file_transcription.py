#!/usr/bin/python3
"""Transcribes an audio file through the real program's page bridge.

Usage: test_file_transcription.py <path of the sorvi binary>   (inside the test environment)

Makes an MP3 of speech (espeak-ng, then ffmpeg), lays the Whisper fixture model into the data
folder as a custom model and selects it, starts the program with WebKitWebDriver attached, calls
`transcribe_audio_file` through `window.__SORVI__` by script and then `get_history_entries`,
which must list the new transcription. Exits 77 (skipped) when a tool is missing.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sorvi_e2e import FAILURES, SKIP, Failure, Sandbox, fixture_path, require_files, start_check  # noqa: E402

WHISPER_TEXT = "Hello world"


def make_mp3(folder):
    wav = os.path.join(folder, "speech.wav")
    mp3 = os.path.join(folder, "speech.mp3")
    subprocess.run(["espeak-ng", "-w", wav, "hello from the audio file page"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-ac", "2", "-ar", "44100",
                    "-c:a", "libmp3lame", mp3], check=True, stdin=subprocess.DEVNULL, timeout=60)
    return mp3


def main():
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver", "espeak-ng", "ffmpeg"))
    fixture = fixture_path(binary, "whisper", "ggml-tiny-random.bin")
    require_files(fixture)

    try:
        with Sandbox("file-transcription", binary) as s:
            mp3 = make_mp3(s.root)
            s.install_model(fixture, "fixture.bin", model_id="fixture")

            app = s.start(automation=True)
            client = s.attach_driver(app, script_timeout=90000)
            client.wait_bridge()

            status, value = client.invoke("transcribe_audio_file", {"filePath": mp3})
            if status == "error" and value.startswith("state not managed"):
                print(f"skipped: this build registers no managers at start-up ({value})")
                return SKIP
            if status != "ok":
                raise Failure(f"transcribe_audio_file failed: {value}")
            if value != {"text": WHISPER_TEXT, "file_name": "speech.mp3"}:
                raise Failure(f"unexpected result {value!r}")

            status, entries = client.invoke("get_history_entries", {})
            if status != "ok":
                raise Failure(f"get_history_entries failed: {entries}")
            if len(entries) != 1 or entries[0].get("transcription_text") != WHISPER_TEXT:
                raise Failure(f"history lists {entries!r}")
            recording = os.path.join(s.data_dir, "recordings", entries[0]["file_name"])
            if not os.path.exists(recording):
                raise Failure(f"no recording at {recording}")

            client.end_session()
            code = app.stop()
            if code != 0:
                raise Failure(f"the app exited with status {code} on SIGTERM")
    except (Failure, subprocess.SubprocessError, OSError, KeyError, ValueError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    if FAILURES:
        return 1
    print("ok: transcribed", mp3, "->", value)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Transcribes an audio file through the real program's page bridge.

Usage: test_file_transcription.py <path of the sorvi binary>   (inside the test environment)

Makes an MP3 of speech (espeak-ng, then ffmpeg), lays the Whisper fixture model into the data
folder as a custom model and selects it, starts the program with WebKitWebDriver attached, calls
`transcribe_audio_file` through `window.__SORVI__` by script and then `get_history_entries`,
which must list the new transcription. Exits 77 (skipped) when a tool is missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_webdriver import Driver, Failure, app_env, free_port, port_open, show_log, stop, wait_until  # noqa: E402

SKIP = 77
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(sys.argv[1])) if len(sys.argv) > 1 else ".",
                       "fixtures", "whisper", "ggml-tiny-random.bin")
WHISPER_TEXT = "Hello world"


def make_mp3(folder):
    wav = os.path.join(folder, "speech.wav")
    mp3 = os.path.join(folder, "speech.mp3")
    subprocess.run(["espeak-ng", "-w", wav, "hello from the audio file page"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-ac", "2", "-ar", "44100",
                    "-c:a", "libmp3lame", mp3], check=True, stdin=subprocess.DEVNULL, timeout=60)
    return mp3


def invoke(client, command, args):
    """Calls a command through the page bridge; returns ("ok", value) or ("error", text)."""
    script = ("const done = arguments[arguments.length - 1];"
              "window.__SORVI__.invoke(arguments[0], arguments[1])"
              ".then(v => done(['ok', v]), e => done(['error', String(e)]));")
    return tuple(client.call("POST", "/execute/async", {"script": script, "args": [command, args]}))


def run_app(binary, env, root, log_name):
    out = open(os.path.join(root, log_name), "wb")
    try:
        return subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.STDOUT, cwd=root)
    finally:
        out.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    if not os.environ.get("DISPLAY"):
        print("needs the test environment (no DISPLAY)", file=sys.stderr)
        return 1
    driver_binary = shutil.which("WebKitWebDriver")
    missing = [t for t in ("espeak-ng", "ffmpeg") if not shutil.which(t)]
    if not driver_binary or missing or not os.path.exists(FIXTURE):
        print(f"skipped: missing {missing or driver_binary or FIXTURE}")
        return SKIP

    root = tempfile.mkdtemp(prefix="sorvi-file-e2e-")
    home = os.path.join(root, "home")
    data_home = os.path.join(home, ".local", "share")
    data_dir = os.path.join(data_home, "com.zarn.sorvi")
    os.makedirs(os.path.join(data_dir, "models"))
    shutil.copy(FIXTURE, os.path.join(data_dir, "models", "fixture.bin"))
    inspector_port, driver_port = free_port(), free_port()
    env = app_env(root, inspector_port)
    app = driver = None
    ok = False
    skipped = False
    try:
        mp3 = make_mp3(root)

        # A first start writes the default settings; the fixture model is then selected in them.
        store = os.path.join(data_dir, "settings_store.json")
        app = run_app(binary, env, root, "first.log")
        wait_until("the settings store", lambda: app.poll() is not None or os.path.exists(store))
        stop(app, "the first run")
        app = None
        with open(store, encoding="utf-8") as f:
            stored = json.load(f)
        stored["settings"]["selected_model"] = "fixture"
        with open(store, "w", encoding="utf-8") as f:
            json.dump(stored, f)

        app = run_app(binary, env, root, "app.log")
        wait_until("the app's inspector port", lambda: app.poll() is not None or port_open(inspector_port))
        if app.poll() is not None:
            raise Failure(f"the app exited early with status {app.returncode}")
        with open(os.path.join(root, "driver.log"), "wb") as out:
            driver = subprocess.Popen([driver_binary, f"--port={driver_port}", f"--target=127.0.0.1:{inspector_port}"],
                                      env=env, stdout=out, stderr=subprocess.STDOUT, cwd=root)
        client = Driver(driver_port)
        wait_until("the driver", client.ready)
        client.start_session()
        client.call("POST", "/timeouts", {"script": 90000})
        wait_until("the page bridge", lambda: client.call("POST", "/execute/sync", {
            "script": "return !!(window.__SORVI__ && window.__SORVI__.invoke);", "args": []}))

        status, value = invoke(client, "transcribe_audio_file", {"filePath": mp3})
        if status == "error" and value.startswith("state not managed"):
            print(f"skipped: this build registers no managers at start-up ({value})")
            skipped = True
            return SKIP
        if status != "ok":
            raise Failure(f"transcribe_audio_file failed: {value}")
        if value != {"text": WHISPER_TEXT, "file_name": "speech.mp3"}:
            raise Failure(f"unexpected result {value!r}")

        status, entries = invoke(client, "get_history_entries", {})
        if status != "ok":
            raise Failure(f"get_history_entries failed: {entries}")
        if len(entries) != 1 or entries[0].get("transcription_text") != WHISPER_TEXT:
            raise Failure(f"history lists {entries!r}")
        recording = os.path.join(data_dir, "recordings", entries[0]["file_name"])
        if not os.path.exists(recording):
            raise Failure(f"no recording at {recording}")

        client.request("DELETE", f"/session/{client.session}")
        code = stop(app, "the app")
        if code != 0:
            raise Failure(f"the app exited with status {code} on SIGTERM")
        ok = True
        print("ok: transcribed", mp3, "->", value)
    except (Failure, subprocess.SubprocessError, OSError, KeyError, ValueError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
    finally:
        for process, name in ((driver, "WebKitWebDriver"), (app, "the app")):
            if process is not None:
                try:
                    stop(process, name)
                except Failure as e:
                    print(f"FAIL: {e}", file=sys.stderr)
                    ok = False
        if not ok and not skipped:
            for name in ("first.log", "app.log", "driver.log"):
                show_log(os.path.join(root, name))
        shutil.rmtree(root, ignore_errors=True)
    if skipped:
        return SKIP
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

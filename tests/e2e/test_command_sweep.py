#!/usr/bin/python3
"""Calls every command of the real program by script through `window.__SORVI__`.

Usage: test_command_sweep.py <path of the sorvi binary>   (inside the test environment)

The program runs with a recording `xdg-open` stub first on PATH. Each command of the registry
(read from the generated binding module) is called once with an empty argument object and must
settle, none with "Command ... not found"; `get_app_settings` must reach the page with its 44
keys in declaration order; the folder commands must reach the stub; a "settings-changed" event
must reach the page with its keys in order. Exits 77 when WebKitWebDriver is missing.
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_webdriver import Driver, Failure, app_env, free_port, port_open, show_log, stop, wait_until  # noqa: E402

SKIP = 77
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINDINGS = os.path.join(SOURCE, "frontend", "src", "bindings.ts")
# Commands whose empty call would wait on something the sweep does not provide.
SETTLE_SCRIPT = ("const done = arguments[arguments.length - 1];"
                 "window.__SORVI__.invoke(arguments[0], arguments[1])"
                 ".then(v => done(['ok', v]), e => done(['error', e instanceof Error ? 'Error: ' + e.message : String(e)]));")
# The driver's own JSON does not keep key order, so the page lists the keys itself.
KEYS_SCRIPT = ("const done = arguments[arguments.length - 1];"
               "window.__SORVI__.invoke('get_app_settings', {}).then(v => done(['ok', Object.keys(v)]),"
               " e => done(['error', String(e)]));")
LISTEN_SCRIPT = ("window.__seen = [];"
                 "window.__SORVI__.listen('settings-changed', e => window.__seen.push(JSON.stringify(e.payload)));"
                 "return true;")
APP_SETTINGS_KEYS = [
    "bindings", "push_to_talk", "audio_feedback", "audio_feedback_volume", "sound_theme", "start_hidden",
    "autostart_enabled", "update_checks_enabled", "selected_model", "always_on_microphone", "selected_microphone",
    "clamshell_microphone", "selected_output_device", "translate_to_english", "selected_language",
    "overlay_position", "debug_mode", "log_level", "custom_words", "model_unload_timeout",
    "word_correction_threshold", "history_limit", "recording_retention_period", "paste_method",
    "clipboard_handling", "auto_submit", "auto_submit_key", "post_process_enabled", "post_process_provider_id",
    "post_process_providers", "post_process_api_keys", "post_process_models", "post_process_prompts",
    "post_process_selected_prompt_id", "mute_while_recording", "append_trailing_space", "app_language",
    "experimental_enabled", "keyboard_implementation", "show_tray_icon", "paste_delay_ms", "typing_tool",
    "external_script_path", "custom_filler_words",
]


def command_names():
    with open(BINDINGS, encoding="utf-8") as f:
        text = f.read()
    return re.findall(r'invoke<[^>]*>\("([a-z0-9_]+)"', text)


def write_stub(folder, record):
    stub = os.path.join(folder, "xdg-open")
    with open(stub, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{record}"\n')
    os.chmod(stub, stat.S_IRWXU)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    if not os.environ.get("DISPLAY"):
        print("needs the test environment (no DISPLAY)", file=sys.stderr)
        return 1
    driver_binary = shutil.which("WebKitWebDriver")
    if not driver_binary:
        print("skipped: WebKitWebDriver is not installed")
        return SKIP

    names = command_names()
    root = tempfile.mkdtemp(prefix="sorvi-sweep-")
    stubs = os.path.join(root, "bin")
    os.makedirs(stubs)
    record = os.path.join(root, "xdg-open.calls")
    write_stub(stubs, record)
    inspector_port, driver_port = free_port(), free_port()
    env = app_env(root, inspector_port)
    env["PATH"] = stubs + os.pathsep + env.get("PATH", "")
    data_dir = os.path.join(root, "home", ".local", "share", "com.zarn.sorvi")
    app_log = os.path.join(root, "app.log")
    app = driver = None
    ok = False
    try:
        if len(names) != 95:
            raise Failure(f"the binding module lists {len(names)} commands, not 95")
        with open(app_log, "wb") as out:
            app = subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.STDOUT, cwd=root)
        wait_until("the app's inspector port", lambda: app.poll() is not None or port_open(inspector_port))
        if app.poll() is not None:
            raise Failure(f"the app exited early with status {app.returncode}")
        with open(os.path.join(root, "driver.log"), "wb") as out:
            driver = subprocess.Popen([driver_binary, f"--port={driver_port}", f"--target=127.0.0.1:{inspector_port}"],
                                      env=env, stdout=out, stderr=subprocess.STDOUT, cwd=root)
        client = Driver(driver_port)
        wait_until("the driver", client.ready)
        client.start_session()
        client.call("POST", "/timeouts", {"script": 60000})
        wait_until("the page bridge", lambda: client.call("POST", "/execute/sync", {
            "script": "return !!(window.__SORVI__ && window.__SORVI__.invoke);", "args": []}))

        client.call("POST", "/execute/sync", {"script": LISTEN_SCRIPT, "args": []})
        problems = []
        for name in names:
            status, value = client.call("POST", "/execute/async", {"script": SETTLE_SCRIPT, "args": [name, {}]})
            if status == "error" and (str(value).startswith("Command ") and str(value).endswith(" not found")):
                problems.append(f"{name}: {value}")
            if status == "error" and str(value).startswith("Error: "):
                problems.append(f"{name}: the channel failed: {value}")
        if problems:
            raise Failure("; ".join(problems))

        status, value = client.call("POST", "/execute/async", {"script": KEYS_SCRIPT, "args": []})
        if status != "ok" or value != APP_SETTINGS_KEYS:
            raise Failure(f"get_app_settings gave {status} with keys {value}")

        status, value = client.call("POST", "/execute/async", {"script": SETTLE_SCRIPT,
                                                               "args": ["change_debug_mode_setting", {"enabled": True}]})
        if status != "ok":
            raise Failure(f"change_debug_mode_setting failed: {value}")
        seen = wait_until("the settings-changed event", lambda: client.call("POST", "/execute/sync", {
            "script": "return window.__seen.slice();", "args": []}))
        if '{"setting":"debug_mode","value":true}' not in seen:
            raise Failure(f"the page saw {seen!r}")

        for command in ("open_app_data_dir", "open_log_dir"):
            status, value = client.call("POST", "/execute/async", {"script": SETTLE_SCRIPT, "args": [command, {}]})
            if status != "ok":
                raise Failure(f"{command} failed: {value}")
        calls = wait_until("the xdg-open stub", lambda: os.path.exists(record) and open(record).read().splitlines())
        if data_dir not in calls:
            raise Failure(f"xdg-open was called with {calls!r}, not {data_dir}")

        client.request("DELETE", f"/session/{client.session}")
        code = stop(app, "the app")
        if code != 0:
            raise Failure(f"the app exited with status {code} on SIGTERM")
        ok = True
        print(f"ok: {len(names)} commands settled")
    except (Failure, OSError, KeyError, ValueError, TypeError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
    finally:
        for process, name in ((driver, "WebKitWebDriver"), (app, "the app")):
            if process is not None:
                try:
                    stop(process, name)
                except Failure as e:
                    print(f"FAIL: {e}", file=sys.stderr)
                    ok = False
        if not ok:
            show_log(app_log)
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

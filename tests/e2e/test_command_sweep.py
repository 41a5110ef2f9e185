#!/usr/bin/python3
"""Calls every command of the real program by script through `window.__SORVI__`.

Usage: test_command_sweep.py <path of the sorvi binary>   (inside the test environment)

The program runs with a recording `xdg-open` stub first on PATH. Each command of the registry
(read from the generated binding module) is called once with an empty argument object and must
settle, none with "Command ... not found"; `get_app_settings` must reach the page with its 44
keys in declaration order; the folder commands must reach the stub; a "settings-changed" event
must reach the page with its keys in order. Exits 77 when WebKitWebDriver is missing.
"""
import os
import re
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sorvi_e2e import FAILURES, Failure, Sandbox, start_check, wait_until  # noqa: E402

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
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver",))

    names = command_names()
    try:
        if len(names) != 95:
            raise Failure(f"the binding module lists {len(names)} commands, not 95")
        with Sandbox("sweep", binary) as s:
            stubs = s.path("bin")
            os.makedirs(stubs)
            record = s.path("xdg-open.calls")
            write_stub(stubs, record)
            path = stubs + os.pathsep + s.env.get("PATH", "")
            app = s.start(automation=True, extra_env={"PATH": path})
            client = s.attach_driver(app, script_timeout=60000)
            client.wait_bridge()

            client.execute(LISTEN_SCRIPT)
            problems = []
            for name in names:
                status, value = client.execute_async(SETTLE_SCRIPT, name, {})
                if status == "error" and (str(value).startswith("Command ") and str(value).endswith(" not found")):
                    problems.append(f"{name}: {value}")
                if status == "error" and str(value).startswith("Error: "):
                    problems.append(f"{name}: the channel failed: {value}")
            if problems:
                raise Failure("; ".join(problems))

            status, value = client.execute_async(KEYS_SCRIPT)
            if status != "ok" or value != APP_SETTINGS_KEYS:
                raise Failure(f"get_app_settings gave {status} with keys {value}")

            status, value = client.execute_async(SETTLE_SCRIPT, "change_debug_mode_setting", {"enabled": True})
            if status != "ok":
                raise Failure(f"change_debug_mode_setting failed: {value}")
            seen = wait_until("the settings-changed event", lambda: client.execute("return window.__seen.slice();"))
            if '{"setting":"debug_mode","value":true}' not in seen:
                raise Failure(f"the page saw {seen!r}")

            for command in ("open_app_data_dir", "open_log_dir"):
                status, value = client.execute_async(SETTLE_SCRIPT, command, {})
                if status != "ok":
                    raise Failure(f"{command} failed: {value}")
            calls = wait_until("the xdg-open stub",
                               lambda: os.path.exists(record) and open(record).read().splitlines())
            if s.data_dir not in calls:
                raise Failure(f"xdg-open was called with {calls!r}, not {s.data_dir}")

            client.end_session()
            code = app.stop()
            if code != 0:
                raise Failure(f"the app exited with status {code} on SIGTERM")
    except (Failure, OSError, KeyError, ValueError, TypeError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    if FAILURES:
        return 1
    print(f"ok: {len(names)} commands settled")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Post-processing dictations against a loopback provider (tests/support/provider_server.py), in
the real program with the hotkey library's shortcuts:
  1. the provider answers with control characters and terminal escape sequences: the target
     receives the text without them;
  2. the provider never answers: while the overlay says "processing" the cancel key is live, and
     Escape ends the dictation at once: overlay hidden, tray idle, nothing pasted, the raw text
     kept in the history; the next dictation runs right away;
  3. the provider never answers again: the program, sent SIGTERM while it waits, ends without
     waiting for the provider (whose request would only time out after 10 minutes).

Usage: test_dictation_post_process_cancel.py <sorvi binary> <fake_status_notifier_watcher>
<target window> (inside the test environment). See dictation_road.py.
"""
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dictation_road  # noqa: E402
import sorvi_e2e  # noqa: E402
from dictation_road import (FIXTURE_TEXT, SHORTCUTS, Road, Target, cancel_by_escape, history_rows,  # noqa: E402
                            new_sandbox, tap, tray_reader, tray_stage)
from sorvi_e2e import check, wait_until  # noqa: E402

PROVIDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "provider_server.py")
ANSWER = "Cleaned\x1b[31m text\x1b[0m\x07 done\r\n\x1b]0;owned\x07"
DELIVERED = "Cleaned text done\n"
PLAIN = SHORTCUTS["gruvo_keys"][1]  # the default transcribe binding, right Super
CLEANED = ["alt+shift+space"]  # the default post-processing binding


def chat_body(content):
    return json.dumps({"choices": [{"message": {"role": "assistant", "content": content}}]})


def start_provider(box):
    """The first request gets ANSWER, every later one no answer at all."""
    script = box.path("provider.json")
    with open(script, "w", encoding="utf-8") as f:
        json.dump({"responses": [{"status": 200, "body": chat_body(ANSWER),
                                  "headers": [["Content-Type", "application/json"]]},
                                 {"action": "silent"}]}, f)
    port_file, log = box.path("provider.port"), box.path("provider.log")
    box.spawn(["/usr/bin/python3", PROVIDER, "--script", script, "--log", log, "--port-file", port_file],
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port = wait_until("the provider's port", lambda: sorvi_e2e.read_text(port_file).strip() or None, timeout=10)
    return int(port), log


def provider_requests(log):
    return len(sorvi_e2e.read_text(log).splitlines())


def post_process_road(binary, target_program, watcher):
    name = "post-process-cancel"
    with new_sandbox(name, binary, "gruvo_keys", False, watcher=watcher) as s:
        port, log = start_provider(s)
        s.write_settings(
            post_process_enabled=True, post_process_provider_id="custom",
            post_process_providers=[{"id": "custom", "label": "Custom", "base_url": f"http://127.0.0.1:{port}/v1",
                                     "allow_base_url_edit": True, "models_endpoint": "/models",
                                     "supports_structured_output": False}],
            post_process_models={"custom": "model-1"},
            post_process_prompts=[{"id": "clean", "name": "Clean", "prompt": "Clean this: ${output}"}],
            post_process_selected_prompt_id="clean")
        road = Road(s)
        tray = tray_reader(s, name)
        if tray is None:
            return
        target = Target(s, target_program)
        speech = s.speech("hello world, this is a dictation for the language model.")

        def dictate(keys):
            dictation_road.start_recording(road.app, lambda: tap(s, keys), f"{name}: the microphone capturing")
            s.mic_play(speech).wait(timeout=60)
            tap(s, keys)

        # 1. An answer with control characters and escape sequences.
        dictate(CLEANED)
        got = wait_until(f"{name}: the cleaned text", lambda: target.text() or None, timeout=30, required=False)
        check(got == DELIVERED, f"{name}: the target received {got!r}, not {DELIVERED!r}")
        check(wait_until(f"{name}: idle after the answer", lambda: tray_stage(tray()) == "tray_idle", timeout=10,
                         required=False), f"{name}: the tray stayed {tray()}")

        # 2. No answer: Escape while the overlay says "processing".
        rows_before = len(history_rows(s))
        dictate(CLEANED)
        wait_until(f"{name}: the second request", lambda: provider_requests(log) == 2, timeout=30)
        check(s.map_state(road.overlay) == "IsViewable", f"{name}: no overlay while the answer is awaited")
        check(tray_stage(tray()) == "tray_transcribing",
              f"{name}: the tray showed {tray()} while the answer is awaited")

        check(cancel_by_escape(road, f"{name}: the cancel taking effect", timeout=15),
              f"{name}: Escape did not end the dictation that waits for the provider")
        check(wait_until(f"{name}: the tray idle", lambda: tray_stage(tray()) == "tray_idle", timeout=5,
                         required=False), f"{name}: the tray stayed {tray()} after the cancel")
        rows = wait_until(f"{name}: the cancelled dictation's row",
                          lambda: (lambda r: r if len(r) > rows_before else None)(history_rows(s)), timeout=15,
                          required=False) or []
        check(len(rows) == rows_before + 1 and rows[-1][1] == FIXTURE_TEXT,
              f"{name}: the history after the cancel holds {rows[rows_before:]}")
        # The next dictation is taken at once, and only its text arrives.
        dictate(PLAIN)
        got = wait_until(f"{name}: the next text", lambda: FIXTURE_TEXT in target.text() or None, timeout=30,
                         required=False)
        check(target.text() == DELIVERED + FIXTURE_TEXT, f"{name}: the target holds {target.text()!r}")
        wait_until(f"{name}: idle after the next text", lambda: tray_stage(tray()) == "tray_idle", timeout=10)

        # 3. No answer again: the program's end does not wait for it.
        dictate(CLEANED)
        wait_until(f"{name}: the third request", lambda: provider_requests(log) == 3, timeout=30)
        asked = time.monotonic()
        road.app.send(signal.SIGTERM)
        ended = sorvi_e2e.poll(lambda: not road.app.alive(), 30, interval=0.01)
        took = time.monotonic() - asked
        print(f"   the program ended {took:.2f} s after SIGTERM with the provider silent", flush=True)
        # The provider would hold the request for 10 minutes: an end within seconds did not wait.
        check(ended and took < 5, f"{name}: the program took {took:.1f} s to end with the provider silent")
        check(road.app.process.returncode == 0, f"{name}: the program ended with {road.app.process.returncode}")
        check(target.text() == DELIVERED + FIXTURE_TEXT, f"{name}: at the end the target holds {target.text()!r}")


if __name__ == "__main__":
    sys.exit(dictation_road.main([("post-processing cancel", lambda b, w, t, shots: post_process_road(b, t, w))]))

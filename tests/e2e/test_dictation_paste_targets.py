#!/usr/bin/python3
"""A paste is reported as what it was, reaches terminals by the method they take, and leaves
nothing of ours behind when the program ends.

Usage: test_dictation_paste_targets.py <sorvi binary> <fake_status_notifier_watcher> <target window>
(inside the test environment).

Each part on a desktop of its own, dictations toggled by SIGUSR2:
- refused: Ctrl+V into an xterm (which takes it as a control character) with auto-submit on is a
  failure whose text names the remedy, logged and sent to the page as "paste-error"; no Enter
  follows, the transcript is in the history and on the clipboard;
- terminal: Shift+Insert into an xterm delivers the text (xterm pastes the primary selection);
  the clipboard the user had comes back and, with a clipboard manager running, is still there
  after the program has quit;
- sigterm: SIGTERM while the paste keystroke is down: afterwards the X server has no key down
  and the clipboard (handed to the clipboard manager) holds what it held before.
SORVI_E2E_ONLY=<word> runs the parts whose name holds it.
"""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dictation_road as road  # noqa: E402
import e2e_dictation as ed  # noqa: E402
import keys_and_targets as kt  # noqa: E402
import sorvi_e2e  # noqa: E402
from sorvi_e2e import check, wait_until  # noqa: E402

BEFORE = "the user's clipboard \u00fc"


def refused(binary, _target_program):
    name = "refused"
    with road.new_sandbox("paste-refused", binary, "shell", True, auto_submit=True) as s:
        kt.window_manager(s)
        r = road.Road(s, automation=True)
        client = s.attach_driver(r.app)
        client.wait_bridge()
        client.execute("window.__pasteErrors = [];"
                       "window.__SORVI__.listen('paste-error', e => window.__pasteErrors.push(e.payload));")
        term = kt.Xterm(s)
        s.set_clipboard(BEFORE)
        ed.dictate(s, r.app, s.speech(road.SPOKEN))
        ed.wait_log(r.app, kt.PASTE_FAILED)
        line = next((l for l in r.app.file_log().splitlines() if kt.PASTE_FAILED in l), "")
        check(kt.REMEDY in line, f"{name}: the failure does not name the remedy: {line!r}")
        told = wait_until(f"{name}: the page told", lambda: client.execute("return window.__pasteErrors;"), timeout=10,
                          required=False) or []
        check(len(told) == 1 and kt.REMEDY in told[0], f"{name}: the page heard {told!r}")
        check(ed.PASTED not in r.app.file_log(), f"{name}: the log also says the paste succeeded")
        # What the user types next starts the line: no Enter went out after the refused paste.
        s.x("xdotool", "type", "--delay", "20", "END")
        s.x("xdotool", "key", "Return")
        content = wait_until(f"{name}: the line in the terminal", lambda: term.content() or None, timeout=10,
                             required=False)
        check(content == "END\n", f"{name}: the terminal got {content!r}")
        check(wait_until(f"{name}: the history row", lambda: any(t == road.FIXTURE_TEXT for _, t in
                                                                    road.history_rows(s)), timeout=10, required=False),
              f"{name}: no history row holds the transcript")
        check(s.clipboard() == road.FIXTURE_TEXT, f"{name}: the clipboard holds {s.clipboard()!r}")
        client.end_session()
        check(r.app.stop() == 0, f"{name}: the program did not end cleanly")


def terminal(binary, _target_program):
    name = "terminal"
    with road.new_sandbox("paste-terminal", binary, "shell", True, paste_method="shift_insert") as s:
        kt.window_manager(s)
        manager = kt.ClipboardManager(s, binary)
        r = road.Road(s, ["--start-hidden"])
        term = kt.Xterm(s)
        s.set_clipboard(BEFORE)
        ed.dictate(s, r.app, s.speech(road.SPOKEN))
        ed.wait_log(r.app, ed.PASTED)
        s.x("xdotool", "key", "Return")
        content = wait_until(f"{name}: the line in the terminal", lambda: term.content() or None, timeout=10,
                             required=False)
        check(content == road.FIXTURE_TEXT + "\n", f"{name}: the terminal got {content!r}")
        check(wait_until(f"{name}: the clipboard back", lambda: s.clipboard() == BEFORE, timeout=10, required=False),
              f"{name}: the clipboard holds {s.clipboard()!r}")
        check(r.app.stop() == 0, f"{name}: the program did not end cleanly")
        check(manager.saves().startswith("SAVED"), f"{name}: the clipboard was not handed to the manager")
        check(s.clipboard() == BEFORE, f"{name}: after the end the clipboard holds {s.clipboard()!r}")


def sigterm(binary, target_program):
    name = "sigterm"
    with road.new_sandbox("paste-sigterm", binary, "shell", True) as s:
        manager = kt.ClipboardManager(s, binary)
        r = road.Road(s)
        target = road.Target(s, target_program)
        s.set_clipboard(BEFORE)
        tasks = ed.log_count(r.app, ed.TASK)
        r.app.send(signal.SIGUSR2)
        ed.wait_log(r.app, ed.STARTED)
        s.mic_play(s.speech(road.SPOKEN)).wait(timeout=30)
        r.app.send(signal.SIGUSR2)
        ed.wait_log(r.app, ed.TASK, tasks + 1)
        # The target has the text while our Ctrl is still down (it stays down 100 ms after V).
        wait_until(f"{name}: the text in the target", lambda: target.text() == road.FIXTURE_TEXT, timeout=30,
                   interval=0.005)
        r.app.send(signal.SIGTERM)
        check(r.app.stop() == 0, f"{name}: the program did not end cleanly")
        down = kt.keys_down(s.env)
        check(not down, f"{name}: key codes still down after the end: {down}")
        check(manager.saves().startswith("SAVED"), f"{name}: the clipboard was not handed to the manager")
        check(s.clipboard() == BEFORE, f"{name}: after the end the clipboard holds {s.clipboard()!r}")


def main():
    binary, _watcher, target_program = sorvi_e2e.start_check(
        __doc__, 3, tools=("espeak-ng", "paplay", "pactl", "xdotool", "pulseaudio", "xclip", "xterm", "openbox",
                           "xprop", "WebKitWebDriver"))
    road.run_steps([(step.__name__, step) for step in (refused, terminal, sigterm)], binary, target_program)
    return sorvi_e2e.finish()


if __name__ == "__main__":
    sys.exit(main())

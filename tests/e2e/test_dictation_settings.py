#!/usr/bin/python3
"""Settings changed in the real settings window take effect on the next dictation.

Usage: test_dictation_settings.py <sorvi binary> <fake_status_notifier_watcher> <target window>
(inside the test environment).

WebKitWebDriver opens the Advanced page, picks "Clipboard (Ctrl+Shift+V)" as the paste method
and adds a custom word, as a person would with the mouse and keyboard; the settings file must
then hold both. A dictation with the shortcut follows: the target window must receive the
fixture text with the custom word's spelling, pasted with Ctrl+Shift+V.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dictation_road as road  # noqa: E402
import sorvi_e2e  # noqa: E402
from sorvi_e2e import Failure, check, wait_until  # noqa: E402

# The fixture ends with "again"; the custom word respells it.
CUSTOM_WORD = "Again"
CORRECTED_TEXT = "Hello world caf\u00e9<>! Again"
CTRL_SHIFT = 0x1 | 0x4  # X modifier masks of Shift and Control


def setting_row(client, title):
    """The control box of the settings row titled `title` (the title's text sits in a span
    beside its info icon)."""
    return wait_until(f"the row {title!r}", lambda: client.execute(
        "const row = Array.from(document.querySelectorAll('.setting-row')).find("
        "r => (r.querySelector('.setting-title > span') || {}).textContent === arguments[0]);"
        "return row ? row.querySelector('.setting-control') : null;", title))


def within(client, element, css):
    return client.call("POST", f"/element/{element[sorvi_e2e.ELEMENT_KEY]}/element",
                       {"using": "css selector", "value": css})[sorvi_e2e.ELEMENT_KEY]


def change_settings(client):
    client.wait_bridge()
    wait_until("the main layout", lambda: client.try_find("[data-testid=main-layout]"), timeout=30)
    client.click(wait_until("the Advanced section", lambda: client.try_find(".sidebar-entry[data-section=advanced]")))

    paste = setting_row(client, "Paste Method")
    client.click(within(client, paste, ".dropdown-button"))
    option = wait_until("the Ctrl+Shift+V option", lambda: client.execute(
        "return Array.from(document.querySelectorAll('.dropdown-option')).find("
        "o => o.textContent.trim() === 'Clipboard (Ctrl+Shift+V)') || null;"))
    client.click(option[sorvi_e2e.ELEMENT_KEY])
    wait_until("the paste method shown", lambda: client.text(within(client, setting_row(client, "Paste Method"),
                                                                     ".dropdown-label")) == "Clipboard (Ctrl+Shift+V)")

    words = setting_row(client, "Custom Words")
    field = within(client, words, "input")
    client.call("POST", f"/element/{field}/value", {"text": CUSTOM_WORD})
    client.click(within(client, words, "button"))
    wait_until("the word's chip", lambda: client.execute(
        "return Array.from(document.querySelectorAll('.word-chip')).some(c => c.textContent.startsWith(arguments[0]));",
        CUSTOM_WORD))


def main():
    binary, _watcher, target_program = sorvi_e2e.start_check(
        __doc__, 3, tools=("WebKitWebDriver", "espeak-ng", "paplay", "pactl", "xdotool", "pulseaudio"))

    implementation = "gruvo_keys"
    try:
        with road.new_sandbox("settings", binary, implementation, True) as s:
            r = road.Road(s, automation=True)
            client = s.attach_driver(r.app)
            change_settings(client)
            wait_until("both settings in the file", lambda: (lambda v: v.get("paste_method") == "ctrl_shift_v" and
                                                             CUSTOM_WORD in (v.get("custom_words") or []))(
                s.read_settings()), timeout=15, required=False)
            stored = s.read_settings()
            check(stored.get("paste_method") == "ctrl_shift_v", f"settings file: paste_method {stored.get('paste_method')!r}")
            check(stored.get("custom_words") == [CUSTOM_WORD], f"settings file: custom_words {stored.get('custom_words')!r}")

            target = road.Target(s, target_program)
            road.dictate(r, target, implementation, True, s.speech(road.SPOKEN))
            pasted = wait_until("the text in the target", lambda: target.text() or None, timeout=60, required=False)
            check(pasted == CORRECTED_TEXT, f"the target received {pasted!r}, not {CORRECTED_TEXT!r}")
            with target.lock:
                keys = [e for e in target.events if e.get("event") == "key" and e.get("type") == "press"]
            check(any(e["key"] in ("v", "V") and e["state"] & CTRL_SHIFT == CTRL_SHIFT for e in keys),
                  f"no Ctrl+Shift+V reached the target: {keys}")
            check(not any(e["key"] in ("v", "V") and e["state"] & CTRL_SHIFT == 0x4 for e in keys),
                  "the target got a plain Ctrl+V")
            client.end_session()
            check(r.app.stop() == 0, "the program did not end cleanly on SIGTERM")
    except (Failure, subprocess.SubprocessError, OSError) as e:
        check(False, str(e))
    return sorvi_e2e.finish()


if __name__ == "__main__":
    sys.exit(main())

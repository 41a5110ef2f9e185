#!/usr/bin/python3
"""Every settings page of the real window, visited, pictured and used as a person would.

Usage: test_settings_pages.py <path of the sorvi binary>   (inside the test environment)

The program runs on an X server, bus and keyring of its own, with the Whisper fixture as its
model and a recording `xdg-open` first on PATH. Page by page: General (audio feedback off
reaches the settings file and disables the output rows; "Add Second Hotkey"; a combination
pressed on the keyboard lands in the binding), Models (pictured), File (a WAV chosen in the GTK
open dialog, its path typed with xdotool, is transcribed), Advanced (a custom word stored
trimmed; with 20 unsaved entries kept by count, typing 15 leaves 15 and nothing between),
Post-processing (an OpenAI key typed and left is in the keyring and "" in the file), History
(a new transcription shows on top by itself; copy puts the raw transcript on the clipboard;
its player knows the recording's length and plays to the end), Debug (the paste delay is
stored), About ("Open" runs the opener on the data folder), and last Models again: deleting
the active model asks in the GTK dialog, answered No then Yes with xdotool. Each page's
picture is kept under build/screenshots/. Exits 77 when a tool is missing.
"""
import os
import sqlite3
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_app import (ELEMENT_KEY, MODEL_FILE, MODEL_ID, Failure, PageApp, Sandbox,  # noqa: E402
                      recording_opener, resource, run_steps, wait_until, whisper_fixture)
from sorvi_e2e import FAILURES, poll, require_files, start_check  # noqa: E402

EN = resource("en")
FIXTURE_TEXT = "Hello world"


def checked(app, css):
    return app.js("const e = document.querySelector(arguments[0]); return e ? e.checked : null;", css)


def disabled(app, css):
    return app.js("const e = document.querySelector(arguments[0]); return e ? e.disabled : null;", css)


def history_count(sandbox):
    db = sqlite3.connect(os.path.join(sandbox.data_dir, "history.db"), timeout=10)
    try:
        return db.execute("SELECT COUNT(*) FROM transcription_history").fetchone()[0]
    finally:
        db.close()


class Pages:
    def __init__(self, app, sandbox, opener_record):
        self.app, self.sandbox, self.record = app, sandbox, opener_record
        self.taken = []

    def picture(self, section):
        self.taken.append(self.app.screenshot(f"pages-{section}.png"))

    def setting(self, key):
        return self.sandbox.read_settings().get(key)

    def wait_setting(self, key, check, what=None):
        return wait_until(what or f"{key} in the settings file", lambda: check(self.setting(key)), timeout=15)

    # ---- General

    def general(self):
        a = self.app
        a.go("general")
        a.wait_for("the General page", ".general-page")
        self.picture("general")
        feedback = a.row(EN["settings.sound.audioFeedback.label"])
        toggle = f"{feedback} input[role=switch]"
        if not checked(a, toggle):
            a.click(a.find(f"{feedback} label.toggle"))
            self.wait_setting("audio_feedback", lambda v: v is True)
        output = a.row(EN["settings.sound.outputDevice.title"])
        volume = a.row(EN["settings.sound.volume.title"])
        wait_until("output rows enabled with feedback on", lambda: disabled(a, f"{volume} input[type=range]") is False)
        a.click(a.find(f"{feedback} label.toggle"))
        self.wait_setting("audio_feedback", lambda v: v is False)
        wait_until("output device and volume disabled", lambda: disabled(a, f"{output} .dropdown-button") is True
                   and disabled(a, f"{volume} input[type=range]") is True)

    def second_hotkey(self):
        a = self.app
        a.go("general")
        button = wait_until("Add Second Hotkey", lambda: a.js(
            "return Array.from(document.querySelectorAll('.add-hotkey button'))"
            ".find(b => b.textContent === arguments[0]) || null;", EN["settings.general.shortcuts.addSecondHotkey"]))
        a.click(button[ELEMENT_KEY])
        self.wait_setting("bindings", lambda b: b and "transcribe_2" in b, "transcribe_2 in the bindings")
        a.wait_for("the second hotkey row", "[data-binding-row=transcribe_2]")
        if a.find(".add-hotkey button"):
            raise Failure("the add button stays beside the second hotkey")

    def captured_combination(self):
        """Custom type, then the capture field, then a real key press on the X server."""
        a = self.app
        a.go("general")
        a.choose("[data-binding-row=transcribe]", "Custom")
        self.wait_setting("bindings", lambda b: b and b["transcribe"].get("shortcut_type") == "custom",
                          "the transcribe binding custom")
        field = a.wait_for("the capture field", ".key-capture[data-binding=transcribe]")
        a.click(field)
        a.wait_for("capturing", ".key-capture.capturing[data-binding=transcribe]")
        # The key listener must be running before the keys go down.
        time.sleep(0.5)
        self.sandbox.keys("key", "--delay", "80", "ctrl+alt+k")
        # The key listener names each key by its side; Alt is "option" in binding texts.
        self.wait_setting("bindings", lambda b: b and b["transcribe"]["current_binding"] == "ctrl_left+option_left+k",
                          "the pressed combination in the transcribe binding")
        wait_until("the capture closed", lambda: not a.find(".key-capture.capturing"))

    # ---- Models, File

    def delete_active_model(self):
        """The question comes as the shell's GTK dialog; No keeps the model, Yes deletes it."""
        a = self.app
        model_file = os.path.join(self.sandbox.data_dir, "models", MODEL_FILE)
        a.go("models")
        for answer in ("alt+n", "alt+y"):
            a.click(a.wait_for("the delete button", '.model-card-full[data-status="active"] .model-delete'))
            dialog = wait_until("the Delete Model dialog", lambda: a.x_window("Delete Model"))
            self.sandbox.x("xdotool", "windowfocus", "--sync", dialog)
            self.sandbox.x("xdotool", "key", "--window", dialog, answer)
            wait_until("the dialog closed", lambda: a.x_window("Delete Model") is None)
            if answer == "alt+n":
                time.sleep(1.0)
                if not os.path.exists(model_file):
                    raise Failure("No deleted the model")
        wait_until("the model file deleted", lambda: not os.path.exists(model_file))
        wait_until("the card gone", lambda: not a.find(f'.model-card-full[data-model-id="{MODEL_ID}"]'))

    def models_and_file(self):
        a = self.app
        a.go("models")
        a.wait_for("the active model's card", '.models-page .model-card-full[data-status="active"]')
        # The catalogue's cards show accuracy and speed as bars; a bar laid out at its content's
        # width (none) is not there at all.
        widths = a.js("return [...document.querySelectorAll('.models-page .score-bar')]"
                      ".map(e => Math.round(e.getBoundingClientRect().width));")
        if not widths or min(widths) < 24:
            raise Failure(f"the models' score bars are {widths} px wide")
        self.picture("models")
        a.go("audioTranscribe")
        a.wait_for("the File page", ".audio-file-page .drop-zone")
        self.picture("audioTranscribe")

    def file_chosen_in_dialog(self):
        """A WAV chosen in the GTK open dialog, its path typed with xdotool, is transcribed."""
        a = self.app
        wav = self.sandbox.speech("a file for the audio file page", "chosen.wav")
        a.go("audioTranscribe")
        a.click(a.wait_for("the drop zone", ".audio-file-page .drop-zone"))
        dialog = wait_until("the open dialog", lambda: a.x_window("Open File"))
        self.sandbox.x("xdotool", "windowfocus", "--sync", dialog)
        self.sandbox.x("xdotool", "key", "ctrl+l")
        time.sleep(0.3)
        self.sandbox.x("xdotool", "type", "--delay", "20", wav, timeout=60)
        # The dialog checks the typed path (and may offer completions) before Enter opens it;
        # under load that takes a while, so Enter is pressed again until the dialog goes.
        for _ in range(10):
            time.sleep(1.0)
            self.sandbox.x("xdotool", "key", "Return")
            if poll(lambda: a.x_window("Open File") is None, 3):
                break
        else:
            raise Failure("the open dialog did not take the typed path")
        wait_until("the transcription shown", lambda: a.find(".audio-file-result .result-text"), timeout=90)
        shown = wait_until("the file's name and text", lambda: (lambda r: r if r[0] else None)(a.js(
            "const n = document.querySelector('.audio-file-name');"
            "return [n && n.title, document.querySelector('.audio-file-result .result-text').textContent];")))
        if shown != ["chosen.wav", FIXTURE_TEXT]:
            raise Failure(f"the page shows {shown!r}")
        self.picture("audioTranscribe-result")

    # ---- Advanced

    def advanced(self):
        a = self.app
        a.go("advanced")
        a.wait_for("the Advanced page", ".advanced-page")
        self.picture("advanced")
        field = a.wait_for("the custom word field", ".custom-words-input input")
        a.type_into(field, "  kestrel  ")
        a.keys("\ue007")
        self.wait_setting("custom_words", lambda w: w == ["kestrel"], "the custom word stored trimmed")
        a.wait_for("the word chip", ".word-chip")

    def history_limit(self):
        a = self.app
        a.go("advanced")
        limit = a.wait_for("the history limit", ".history-limit input")
        self.replace_text(limit, "20")
        a.keys("\ue004")  # Tab: the field is left
        self.wait_setting("history_limit", lambda v: v == 20)
        retention = a.row(EN["settings.debug.recordingRetention.title"])
        a.choose(retention, EN["settings.debug.recordingRetention.preserveLimit"].replace("{{count}}", "20"))
        self.wait_setting("recording_retention_period", lambda v: v == "preserve_limit")

        # Twenty unsaved entries in all, the earlier steps' included.
        seeds = 20 - history_count(self.sandbox)
        db = sqlite3.connect(os.path.join(self.sandbox.data_dir, "history.db"), timeout=10)
        with db:
            db.executemany("INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                           "transcription_text, post_processed_text) VALUES (?, ?, 0, ?, ?, NULL)",
                           [(f"seed-{i}.wav", 1_700_000_000 + i, f"Seed {i}", f"seeded text {i}")
                            for i in range(seeds)])
        db.close()
        if history_count(self.sandbox) != 20:
            raise Failure(f"{history_count(self.sandbox)} entries after seeding, not 20")

        limit = a.find(".history-limit input")
        self.replace_text(limit, "1")
        time.sleep(1.0)
        a.keys("5")
        time.sleep(1.0)
        count, stored = history_count(self.sandbox), self.setting("history_limit")
        if count != 20 or stored != 20:
            raise Failure(f"while typing: {count} entries left, limit {stored} stored")
        a.keys("\ue004")
        self.wait_setting("history_limit", lambda v: v == 15)
        wait_until("15 entries left", lambda: history_count(self.sandbox) == 15)

    def replace_text(self, element, value):
        """Selects everything in the field, then types over it key by key."""
        a = self.app
        a.click(element)
        a.chord("\ue009", "a")
        a.keys(*value)

    # ---- Post-processing

    def post_processing(self):
        a = self.app
        a.go("advanced")
        row = a.row(EN["settings.debug.postProcessingToggle.label"])
        if not checked(a, f"{row} input[role=switch]"):
            a.click(a.find(f"{row} label.toggle"))
        self.wait_setting("post_process_enabled", lambda v: v is True)
        a.go("postprocessing")
        providers = self.setting("post_process_providers") or []
        label = next((p["label"] for p in providers if p["id"] == "openai"), None)
        if not label:
            raise Failure(f"no OpenAI provider in {providers!r}")
        a.choose(a.row(EN["settings.postProcessing.api.provider.title"]), label)
        self.wait_setting("post_process_provider_id", lambda v: v == "openai")
        self.picture("postprocessing")
        key = "sk-page-test-ключ-42"
        field = a.wait_for("the masked key field", "input[type=password]")
        a.type_into(field, key)
        if self.lookup_key() is not None:
            raise Failure("the key was stored before the field was left")
        a.keys("\ue004")
        wait_until("the key in the keyring", lambda: self.lookup_key() == key, timeout=15)
        keys = self.wait_setting("post_process_api_keys", lambda v: v is not None and "openai" in v and v)
        if keys["openai"] != "":
            raise Failure(f"the settings file holds the key: {keys['openai']!r}")
        if key in a.log():
            raise Failure("the key reached the program's output")

    def lookup_key(self):
        r = subprocess.run(["secret-tool", "lookup", "provider", "openai"], env=self.sandbox.env,
                           capture_output=True, text=True, timeout=20)
        return r.stdout if r.returncode == 0 and r.stdout else None

    # ---- History

    def history(self):
        a = self.app
        a.go("history")
        a.wait_for("the history rows", ".history-row")
        self.picture("history")
        before = a.js("return Array.from(document.querySelectorAll('.history-row')).map(r => r.dataset.entryId);")
        speech = self.sandbox.speech("a new entry for the history page")
        # Started, not awaited: the page must show the entry without being asked to.
        a.js("window.__transcribed = null;"
             "window.__SORVI__.invoke('transcribe_audio_file', {filePath: arguments[0]})"
             ".then(v => window.__transcribed = ['ok', v], e => window.__transcribed = ['error', String(e)]);", speech)
        top = wait_until("a new row on top", lambda: (lambda ids: ids[0] if ids and ids[0] not in before else None)(
            a.js("return Array.from(document.querySelectorAll('.history-row')).map(r => r.dataset.entryId);")),
            timeout=90)
        result = wait_until("the transcription's answer", lambda: a.js("return window.__transcribed;"))
        if result != ["ok", {"text": FIXTURE_TEXT, "file_name": "speech.wav"}]:
            raise Failure(f"the transcription gave {result!r}")
        row = f'.history-row[data-entry-id="{top}"]'
        text = a.text(a.find(f"{row} .history-text"))
        if text != FIXTURE_TEXT:
            raise Failure(f"the new row shows {text!r}")
        copy = a.find(f'{row} button[aria-label="{EN["settings.history.copyToClipboard"]}"]')
        a.click(copy)
        wait_until("the raw transcript on the clipboard", lambda: self.sandbox.clipboard() == FIXTURE_TEXT)

        # The player loads the recording on its first play, learns its length and plays to the end.
        with wave.open(speech) as w:
            length = w.getnframes() / w.getframerate()
        a.click(a.find(f"{row} .player-button"))
        audio = f"{row} audio"
        duration = wait_until("the recording's duration", lambda: a.js(
            "const e = document.querySelector(arguments[0]); return e && e.duration > 0 ? e.duration : null;", audio))
        if abs(duration - length) > 0.15:
            raise Failure(f"the player reports {duration:.2f} s for a {length:.2f} s recording")
        state = lambda: a.js("const e = document.querySelector(arguments[0]); return {ended: e.ended,"  # noqa: E731
                             " time: e.currentTime, paused: e.paused, ready: e.readyState,"
                             " error: e.error && e.error.message};", audio)
        try:
            wait_until("the recording played to the end", lambda: (lambda s: s["ended"] and s["time"] > 0)(state()),
                       timeout=length + 30)
        except Failure:
            raise Failure(f"the player did not play to the end: {state()}") from None

    # ---- Debug, About

    def debug(self):
        a = self.app
        a.chord("\ue009", "\ue008", "d")  # Ctrl+Shift+D
        self.wait_setting("debug_mode", lambda v: v is True)
        a.go("debug")
        a.wait_for("the Debug page", ".debug-page")
        self.picture("debug")
        row = a.row(EN["settings.debug.pasteDelay.title"])
        start = int(float(a.js("return document.querySelector(arguments[0]).value;", f"{row} input[type=range]")))
        a.js("document.querySelector(arguments[0]).focus();", f"{row} input[type=range]")
        a.keys("\ue014")  # right arrow: one step up
        self.wait_setting("paste_delay_ms", lambda v: v is not None and v != start and v)
        shown = a.text(a.find(f"{row} .slider-value"))
        stored = self.setting("paste_delay_ms")
        if shown != f"{stored}ms":
            raise Failure(f"the slider shows {shown!r}, the file holds {stored}")

    def about(self):
        a = self.app
        a.go("about")
        a.wait_for("the data folder", ".directory-path")
        self.picture("about")
        shown = a.text(a.find(".directory-path"))
        if shown != self.sandbox.data_dir:
            raise Failure(f"the About page shows {shown!r}")
        a.click(a.find(".directory-row button"))
        calls = wait_until("the opener", lambda: os.path.exists(self.record) and open(self.record).read().splitlines())
        if calls != [self.sandbox.data_dir]:
            raise Failure(f"xdg-open ran with {calls!r}")


def main():
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver", "xdotool", "xclip", "secret-tool", "espeak-ng",
                                             "convert", "gnome-keyring-daemon"))
    require_files(whisper_fixture(binary))

    code = 1
    with Sandbox("pages", binary, bus=True, keyring=True) as s:
        record = recording_opener(s)
        s.install_model(whisper_fixture(binary), MODEL_FILE)
        app = PageApp(s)
        app.wait_for("the main layout", "[data-testid=main-layout]")
        app.wait_painted()
        pages = Pages(app, s, record)
        code = run_steps("settings pages", [
            pages.general, pages.second_hotkey, pages.captured_combination, pages.models_and_file,
            pages.file_chosen_in_dialog,
            pages.advanced, pages.history_limit, pages.post_processing, pages.history, pages.debug, pages.about,
            pages.delete_active_model])
        print("screenshots: " + " ".join(pages.taken))
        app.close()
    return 1 if code or FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

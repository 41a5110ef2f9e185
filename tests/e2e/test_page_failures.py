#!/usr/bin/python3
"""Failures the settings window explains, in the real window: nothing a user tries fails silently.

Usage: test_page_failures.py <path of the sorvi binary>   (inside the test environment)

The program runs on an X server and bus of its own with the Whisper fixture as its model, the
loopback server as its model host (no file for "Whisper Large", a broken archive for the
Moonshine model) and no `xdg-open` on its PATH. Checked: a download the host answers 404 and an
archive that will not unpack are each explained on their card and in a toast that stays until
closed; "Open Recordings Folder" without an opener says so; a setting the settings file cannot
take (its folder gone, as on a full disk) is reported and the switch goes back; the stored
post-processing provider "apple_intelligence" shows its notice on the first view; the shortcut
type reads with the Linux key name; a page's console error reaches the program's log. Exits 77
when a tool is missing.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_app import MODEL_FILE, Failure, PageApp, Sandbox, resource, run_steps, wait_until, whisper_fixture  # noqa: E402
from sorvi_e2e import FAILURES, require_files, start_check  # noqa: E402

EN = resource("en")
MOONSHINE = "moonshine-tiny-streaming-en"


def toasts(app):
    return app.js("""return Array.from(document.querySelectorAll('.toast')).map(t => ({
        kind: t.dataset.toastKind, text: t.querySelector('.toast-text').textContent,
        detail: (t.querySelector('.toast-detail') || {}).textContent || ''}));""")


def close_toasts(app):
    app.js("document.querySelectorAll('.toast-close').forEach(b => b.click());")
    wait_until("the toasts closed", lambda: not toasts(app))


class Steps:
    def __init__(self, app, sandbox):
        self.app, self.sandbox = app, sandbox

    def card_failure(self, model_id, name, reason_part, sentence):
        a = self.app
        a.go("models")
        card = f'.model-card-full[data-model-id="{model_id}"]'
        a.click(a.wait_for(f"the Download button of {name}", f"{card}[data-status=downloadable] .model-download"))
        shown = wait_until(f"the reason on the {name} card", lambda: a.js(
            "const f = document.querySelector(arguments[0] + ' .model-failure'); return f ? f.textContent : null;",
            card), timeout=30)
        if reason_part not in shown:
            raise Failure(f"the {name} card says {shown!r}")
        errors = [t for t in toasts(a) if t["kind"] == "error"]
        if [t["text"] for t in errors] != [sentence] or reason_part not in errors[0]["detail"]:
            raise Failure(f"toasts after the failed {name}: {toasts(a)!r}")
        print("screenshot:", a.screenshot(f"failures-{model_id}.png"), flush=True)
        # Errors stay until closed.
        time.sleep(6)
        if len(toasts(a)) != 1:
            raise Failure("the error toast went away by itself")
        close_toasts(a)

    def download_404(self):
        self.card_failure("large", "Whisper Large", "404", "Could not download Whisper Large")

    def broken_archive(self):
        self.card_failure(MOONSHINE, "Moonshine V2 Tiny", "Failed to extract archive",
                          "Could not unpack Moonshine V2 Tiny")

    def open_folder_without_opener(self):
        a = self.app
        a.go("history")
        a.click(a.wait_for("Open Recordings Folder", ".history-page .history-header button"))
        toast = wait_until("the folder's toast", lambda: next(iter(toasts(a)), None))
        if toast["text"] != EN["errors.openFolder"] or "xdg-open could not be started" not in toast["detail"]:
            raise Failure(f"toast {toast!r}")
        close_toasts(a)

    def unsaved_setting(self):
        a, s = self.app, self.sandbox
        a.go("general")
        row = a.row(EN["settings.sound.audioFeedback.label"])
        switch = f"{row} input[role=switch]"
        before = a.js("return document.querySelector(arguments[0]).checked;", switch)
        data = s.data_dir
        moved = data + ".away"
        # The data folder gives way to a plain file: the settings file cannot be written there.
        os.rename(data, moved)
        try:
            with open(data, "w"):
                pass
            a.click(a.find(f"{row} label.toggle"))
            toast = wait_until("the unsaved setting's toast", lambda: next(iter(toasts(a)), None), timeout=15)
            wait_until("the switch back", lambda: a.js(
                "const e = document.querySelector(arguments[0]); return e.checked === arguments[1] && !e.disabled;",
                switch, before))
            print("screenshot:", a.screenshot("failures-unsaved-setting.png"), flush=True)
        finally:
            os.remove(data)
            os.rename(moved, data)
        if toast["text"] != EN["errors.settingNotSaved"] or not toast["detail"].startswith("Failed to save settings: "):
            raise Failure(f"toast {toast!r}")
        close_toasts(a)
        if s.read_settings().get("audio_feedback") != before:
            raise Failure("the settings file changed")

    def apple_notice_first_view(self):
        a = self.app
        a.go("postprocessing")
        alert = a.wait_for("the on-device notice", ".post-processing-page .alert-error", timeout=15)
        if "Apple Intelligence is not available on this device" not in a.text(alert):
            raise Failure(f"notice {a.text(alert)!r}")
        print("screenshot:", a.screenshot("failures-apple-notice.png"), flush=True)

    def linux_key_names(self):
        a = self.app
        a.go("general")
        button = a.wait_for("the shortcut type", "[data-binding-row=transcribe] .dropdown-button")
        if a.text(button).strip() != "Right Super":
            raise Failure(f"the shortcut type reads {a.text(button)!r}")
        a.click(button)
        labels = a.js("return Array.from(document.querySelectorAll('[data-binding-row=transcribe] [role=option]'))"
                      ".map(o => o.textContent);")
        if "Fn" in labels or any(c in "".join(labels) for c in "⌘⌥⌃⇧"):
            raise Failure(f"the shortcut types are {labels!r}")
        a.keys("\ue00c")  # Escape closes the list

    def console_to_log(self):
        a = self.app
        a.js("console.error('page-failures marker', {code: 7}); return null;")
        wait_until("the page's line in the program's log", lambda: "page-failures marker" in a.log()
                   or "page-failures marker" in (a.app.file_log() or ""), timeout=15)


def main():
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver",))
    require_files(whisper_fixture(binary))
    code = 1
    with Sandbox("page-failures", binary, bus=True) as s:
        base = s.serve_files({f"{MOONSHINE}.tar.gz": b"\x1f\x8b\x08\x00 this is no archive at all" * 64})
        s.install_model(whisper_fixture(binary), MODEL_FILE)
        s.write_settings(post_process_enabled=True, post_process_provider_id="apple_intelligence")
        # No program is on PATH, so no `xdg-open` either.
        empty = s.path("empty-bin")
        os.makedirs(empty, exist_ok=True)
        app = PageApp(s, extra_env={"SORVI_MODEL_BASE_URL": base, "PATH": empty})
        app.wait_for("the main layout", "[data-testid=main-layout]")
        app.wait_painted()
        steps = Steps(app, s)
        code = run_steps("page failures", [
            steps.apple_notice_first_view, steps.linux_key_names, steps.download_404, steps.broken_archive,
            steps.open_folder_without_opener, steps.unsaved_setting, steps.console_to_log])
        app.close()
    return 1 if code or FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

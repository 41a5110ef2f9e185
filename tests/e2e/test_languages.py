#!/usr/bin/python3
"""The interface languages in the real window, the tray and the overlay.

Usage: test_languages.py <path of the sorvi binary> <fake_status_notifier_watcher>   (inside the test environment)

The program runs on an X server and a private bus with a stand-in tray host. Each of the 17
languages, picked by its label on the About page in priority order, must set `lang` and `dir`
on the document, be stored as `app_language`, show in the sidebar and relabel the tray menu
(read over dbusmenu). The General page is pictured in zh, zh-TW, ja and ko and every page in
Arabic. After the switch to Arabic the overlay keeps English until its next "show-overlay",
then lays out right to left. A restart comes up in the stored language, window and tray; one
with a stored language the table lacks ("nl", "zh_TW", a long text) or none under the C locale
comes up in English.
Pictures are kept under build/screenshots/. Exits 77 when a tool is missing.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_app import (ELEMENT_KEY, MODEL_FILE, Failure, PageApp, Sandbox, resource, run_steps,  # noqa: E402
                      wait_until, whisper_fixture)
from sorvi_e2e import FAILURES, require_files, start_check  # noqa: E402

# Code, name, native name, by priority; the tray's settings item in that language.
LANGUAGES = [
    ("en", "English", "English", "Settings..."),
    ("zh", "Simplified Chinese", "简体中文", "设置..."),
    ("zh-TW", "Traditional Chinese", "繁體中文", "設定..."),
    ("es", "Spanish", "Español", "Configuración..."),
    ("fr", "French", "Français", "Paramètres..."),
    ("de", "German", "Deutsch", "Einstellungen..."),
    ("ja", "Japanese", "日本語", "設定..."),
    ("ko", "Korean", "한국어", "설정..."),
    ("vi", "Vietnamese", "Tiếng Việt", "Cài đặt..."),
    ("pl", "Polish", "Polski", "Ustawienia..."),
    ("it", "Italian", "Italiano", "Impostazioni..."),
    ("ru", "Russian", "Русский", "Настройки..."),
    ("uk", "Ukrainian", "Українська", "Налаштування..."),
    ("pt", "Portuguese", "Português", "Configurações..."),
    ("cs", "Czech", "Čeština", "Nastavení..."),
    ("tr", "Turkish", "Türkçe", "Ayarlar..."),
    ("ar", "Arabic", "العربية", "...الإعدادات"),
]
PICTURED_GENERAL = {"zh", "zh-TW", "ja", "ko"}
SECTIONS = ["general", "models", "audioTranscribe", "advanced", "postprocessing", "history", "debug", "about"]
PICKER = ".about-page .group-box > .setting-row:first-child"


def gdbus(sandbox, *args):
    # gdbus prints in the locale's charset: a C locale would turn every label into "?".
    r = subprocess.run(["gdbus", "call", "--session", *args], env=dict(sandbox.env, LC_ALL="C.UTF-8"),
                       capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        raise Failure(f"gdbus {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


def menu_labels(sandbox, item):
    service, path = item
    out = gdbus(sandbox, "--dest", service, "--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get",
                "org.kde.StatusNotifierItem", "Menu")
    menu = re.search(r"<(?:objectpath )?'([^']*)'>", out).group(1)
    layout = gdbus(sandbox, "--dest", service, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout",
                   "--", "0", "-1", "[]")
    return re.findall(r"'label': <'((?:[^'\\]|\\.)*)'>", layout)


def next_item(sandbox):
    """The tray item of the running program: an earlier start's registrations are passed over."""
    while True:
        item = sandbox.next_tray_item(timeout=30)
        if item is None:
            raise Failure("no tray item registered")
        if sandbox.name_has_owner(item[0]):
            return item


def document_language(app):
    return app.js("return [document.documentElement.lang, document.documentElement.dir];")


def sidebar(app):
    return app.js("return Object.fromEntries(Array.from(document.querySelectorAll('.sidebar-entry'))"
                  ".map(e => [e.dataset.section, e.lastElementChild.textContent]));")


class Languages:
    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.taken = []
        self.app = self.item = None

    def picture(self, name):
        self.taken.append(self.app.screenshot(name))

    def start(self, extra_env=None):
        self.app = PageApp(self.sandbox, extra_env)
        self.item = next_item(self.sandbox)
        self.app.wait_for("the main layout", "[data-testid=main-layout]")
        self.app.wait_painted()

    def stop(self):
        app, self.app = self.app, None
        if app is not None:
            app.close()

    def shows(self, code, tray_label):
        """The window, the settings file and the tray all in language `code`."""
        a, texts = self.app, resource(code)
        english = resource("en")
        wait_until(f"lang={code}", lambda: document_language(a) == [code, "rtl" if code == "ar" else "ltr"])
        wait_until(f"app_language {code} stored", lambda: self.sandbox.read_settings().get("app_language") == code,
                   timeout=15)
        labels = sidebar(a)
        for section, key in (("general", "sidebar.general"), ("history", "sidebar.history"),
                             ("about", "sidebar.about")):
            if labels.get(section) != texts.get(key, english[key]):
                raise Failure(f"{code}: the sidebar shows {labels.get(section)!r} for {section}")
        if wait_until(f"the tray relabelled in {code}", lambda: tray_label in menu_labels(self.sandbox, self.item),
                      timeout=15) is None:
            raise Failure(f"{code}: tray menu {menu_labels(self.sandbox, self.item)}")

    # ---- steps

    def english_start(self):
        self.start()
        a = self.app
        self.shows("en", "Settings...")
        # Every section on: post-processing from Advanced, debug from its key.
        a.go("advanced")
        toggle = wait_until("the post-processing switch", lambda: a.js(
            "const row = Array.from(document.querySelectorAll('.setting-row')).find(r =>"
            " r.querySelector('.setting-title span')?.textContent === arguments[0]);"
            "return row ? row.querySelector('label.toggle') : null;",
            resource("en")["settings.debug.postProcessingToggle.label"]))
        a.click(toggle[ELEMENT_KEY])
        a.chord("\ue009", "\ue008", "d")
        wait_until("every section in the sidebar", lambda: sorted(sidebar(a)) == sorted(SECTIONS))

    def every_language(self):
        a = self.app
        a.go("about")
        for code, name, native, tray_label in LANGUAGES:
            a.choose(PICKER, f"{native} ({name})")
            self.shows(code, tray_label)
            if code in PICTURED_GENERAL:
                a.go("general")
                a.wait_for("the General page", ".general-page")
                self.picture(f"language-{code}-general.png")
                a.go("about")
            wait_until("the About page", lambda: a.find(PICKER))

    def overlay_follows_at_next_show(self):
        a = self.app
        if self.sandbox.read_settings().get("app_language") != "ar":
            raise Failure("the window is not in Arabic")
        overlay = a.overlay_window()
        a.switch_to(overlay)
        try:
            state = lambda: a.js("const box = document.querySelector('.overlay-box');"  # noqa: E731
                                 "return [document.documentElement.lang, box && box.getAttribute('dir'),"
                                 " !!box && box.classList.contains('visible')];")
            if state() != ["en", "ltr", False]:
                raise Failure(f"the overlay changed before it was shown: {state()}")
            a.signal()
            wait_until("the overlay shown in Arabic", lambda: state() == ["ar", "rtl", True], timeout=15)
            # Cancelled, not transcribed: the dictation only had to show the overlay.
            a.must("cancel_operation")
            wait_until("the overlay hidden", lambda: state()[2] is False, timeout=20)
        finally:
            a.switch_to(a.main_window)

    def arabic_pages(self):
        a = self.app
        for section in SECTIONS:
            a.go(section)
            wait_until(f"the {section} page", lambda: a.find("main.content > :not(.accessibility-card)"))
            self.picture(f"language-ar-{section}.png")

    def restart_in_stored_language(self):
        self.stop()
        self.start()
        self.shows("ar", "...الإعدادات")
        layout = self.app.js("return document.querySelector('[data-testid=main-layout]').getAttribute('dir');")
        if layout != "rtl":
            raise Failure(f"the restarted layout is {layout!r}")

    def stored_language_fallbacks(self):
        """A stored language the table lacks, or none with a C locale: a working English window."""
        # The tray cuts a code at "-" or "_" before it gives up; the window knows "-" only.
        cases = [("nl", "Settings..."), ("zh_TW", "设置..."), ("", "Settings..."),
                 ("ü" * 3000 + "<b>x</b>", "Settings...")]
        c_locale = {"LC_ALL": "C", "LANG": "C", "LANGUAGE": ""}
        for value, tray_label in cases:
            self.stop()
            self.sandbox.write_settings(app_language=value)
            self.start(c_locale)
            self.app.go("about")
            self.app.wait_for("the About page", PICKER)
            try:
                wait_until("the tray labels", lambda: tray_label in menu_labels(self.sandbox, self.item), timeout=15)
            except Failure:
                raise Failure(f"app_language {value[:20]!r}: tray {menu_labels(self.sandbox, self.item)}") from None
            # The page starts in English and then follows the settings, long done by now.
            if document_language(self.app) != ["en", "ltr"] or sidebar(self.app).get("general") != "General":
                raise Failure(f"app_language {value[:20]!r}: {document_language(self.app)} {sidebar(self.app)}")


def main():
    binary, watcher = start_check(__doc__, 2, tools=("WebKitWebDriver", "gdbus", "convert"))
    require_files(whisper_fixture(binary))

    code = 1
    with Sandbox("languages", binary, bus=True, tray_host=watcher) as s:
        s.install_model(whisper_fixture(binary), MODEL_FILE)
        languages = Languages(s)
        code = run_steps("languages", [languages.english_start, languages.every_language,
                                       languages.overlay_follows_at_next_show, languages.arabic_pages,
                                       languages.restart_in_stored_language, languages.stored_language_fallbacks])
        print("screenshots: " + " ".join(languages.taken))
        languages.stop()
    return 1 if code or FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

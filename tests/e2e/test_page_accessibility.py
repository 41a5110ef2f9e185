#!/usr/bin/python3
"""Accessibility of every settings page in the real window: axe-core finds no violation, in the
light and the dark theme and in Arabic, and the General page is worked from the keyboard alone.

Usage: test_page_accessibility.py <path of the sorvi binary>   (inside the test environment)

The program runs on an X server of its own with the Whisper fixture as its model and the
post-processing and debug sections shown, so all eight pages are reached. axe-core (pinned in
frontend/package.json) is put into the page through the driver and run on each page, with the
WCAG 2 A/AA rules and its best practices. Then, with keys only: the first hotkey's type is changed
with the arrows and Enter, the microphone list is opened and closed with Escape, and the speech
language is picked by typing into its search field. Exits 77 when a tool or axe-core is missing.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_app import (MODEL_FILE, SOURCE, Failure, PageApp, Sandbox, resource, run_steps, wait_until,  # noqa: E402
                      whisper_fixture)
from sorvi_e2e import FAILURES, require_files, start_check  # noqa: E402

AXE = os.path.join(SOURCE, "frontend", "node_modules", "axe-core", "axe.min.js")
EN = resource("en")
SECTIONS = ["general", "models", "audioTranscribe", "advanced", "postprocessing", "history", "debug", "about"]


def run_axe(app):
    if not app.js("return typeof window.axe === 'object';"):
        with open(AXE, encoding="utf-8") as f:
            app.js(f.read() + "\nreturn null;")
    result = app.client.execute_async("""
        const done = arguments[0];
        axe.run(document, {runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice']}})
          .then(r => done(r.violations.map(v => ({id: v.id, nodes: v.nodes.slice(0, 3).map(n => n.target.join(' ') + ' | ' + n.failureSummary.split('\\n').slice(1, 2).join(''))}))))
          .catch(e => done([{id: 'axe failed', nodes: [String(e)]}]));""")
    return result


class Run:
    def __init__(self, name, app, found):
        self.name, self.app, self.found = name, app, found

    def pages(self):
        for section in SECTIONS:
            self.app.go(section)
            self.app.wait_for(f"the {section} page", ".settings-page")
            # A page that loads its rows (History, About) is looked at once they are there.
            wait_until("the page settled", lambda: not self.app.find("[aria-busy=true]"), timeout=10, required=False)
            for v in run_axe(self.app):
                self.found.append(f"{self.name}/{section}: {v['id']}: {v['nodes']}")
            print("screenshot:", self.app.screenshot(f"a11y-{self.name}-{section}.png"), flush=True)


def keyboard_walk(app, sandbox):
    a = app
    a.go("general")
    a.wait_for("the first hotkey's type", "[data-binding-row=transcribe] .dropdown-button")
    a.js("document.querySelector('[data-binding-row=transcribe] .dropdown-button').focus(); return null;")
    before = sandbox.read_settings()["bindings"]["transcribe"].get("shortcut_type")
    # Down opens the list on the stored type; Home, then Down to the next type, Enter chooses it.
    a.keys("\ue015")
    a.wait_for("the type list", "[data-binding-row=transcribe] [role=listbox]")
    a.keys("\ue011", "\ue015", "\ue007")
    changed = wait_until("the type changed by keys", lambda: (lambda t: t if t != before else None)(
        sandbox.read_settings()["bindings"]["transcribe"].get("shortcut_type")), timeout=15)
    if changed != "right_option":
        raise Failure(f"the keys chose {changed!r}")
    focused = a.js("return document.activeElement && document.activeElement.closest('[data-binding-row=transcribe]') !== null;")
    if not focused:
        raise Failure("the focus left the drop-down after choosing")

    mic = a.row(EN["settings.sound.microphone.title"])
    a.js("document.querySelector(arguments[0] + ' .dropdown-button').focus(); return null;", mic)
    a.keys("\ue015")
    a.wait_for("the microphone list", f"{mic} [role=listbox]")
    a.keys("\ue00c")
    wait_until("the microphone list closed", lambda: not a.find(f"{mic} [role=listbox]"))

    language = a.row(EN["settings.general.language.title"])
    a.js("document.querySelector(arguments[0] + ' .dropdown-button').focus(); return null;", language)
    a.keys("\ue007")
    a.wait_for("the language search", f"{language} input[role=combobox]")
    a.keys(*"Germ", "\ue007")
    wait_until("German stored", lambda: sandbox.read_settings().get("selected_language") == "de", timeout=15)


def main():
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver",))
    require_files(whisper_fixture(binary), AXE)
    found = []
    code = 0
    runs = [("light", {}, "en"), ("dark", {"GTK_THEME": "Adwaita:dark"}, "en"), ("arabic", {}, "ar")]
    for name, env, language in runs:
        with Sandbox(f"a11y-{name}", binary) as s:
            s.install_model(whisper_fixture(binary), MODEL_FILE)
            s.write_settings(post_process_enabled=True, debug_mode=True, app_language=language)
            if name == "dark":
                gtk = os.path.join(s.env["XDG_CONFIG_HOME"], "gtk-3.0")
                os.makedirs(gtk, exist_ok=True)
                with open(os.path.join(gtk, "settings.ini"), "w") as f:
                    f.write("[Settings]\ngtk-application-prefer-dark-theme=1\n")
            app = PageApp(s, extra_env=env)
            app.wait_for("the main layout", "[data-testid=main-layout]")
            app.wait_painted()
            if name == "dark" and not app.js("return matchMedia('(prefers-color-scheme: dark)').matches;"):
                raise Failure("the page is not in its dark scheme")
            if language == "ar":
                wait_until("the Arabic layout", lambda: app.js("return document.documentElement.dir === 'rtl';"))
            steps = [Run(name, app, found).pages]
            if name == "light":
                steps.append(lambda app=app, s=s: keyboard_walk(app, s))
            code |= run_steps(f"accessibility ({name})", steps)
            app.close()
    for line in found:
        print("axe:", line, flush=True)
    if found:
        print(f"axe: {len(found)} violations", flush=True)
    return 1 if code or found or FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

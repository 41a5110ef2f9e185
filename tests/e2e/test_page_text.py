#!/usr/bin/python3
"""Every settings page in every language fits the smallest window, and draws no character the
desktop's fonts lack.

Usage: test_page_text.py <path of the sorvi binary>   (inside the test environment)

The window is set to its smallest size (680x570) with every section shown (post-processing and
debug on), the Whisper fixture as its model and one transcribed file in History. In each language, picked on the About page, every
section is opened and looked at as drawn (tests/e2e/page_text_scan.js): no text may run past the
box it is laid out in (drawn over its neighbours or cut), no box may cut what it holds or scroll
sideways (a deliberate ellipsis keeps the whole text in a tooltip), no field's text or placeholder
may be wider than the field, and the window never scrolls sideways.

Two desktops:
- one whose only fonts are DejaVu (a fontconfig file of the test's own lists only that folder):
  every character the pages draw (text, placeholders, tooltips, generated content) must be in one
  of those fonts, so none is an empty box, and the pages must fit in the wide DejaVu Sans, in
  English and each language DejaVu writes (all but Chinese, Japanese and Korean);
- one with the desktop's own fonts, in all 17 languages.
Pictures of the DejaVu pages and of every page where something did not fit are kept under
build/screenshots/. Exits 77 when a tool or the DejaVu fonts are missing.
"""
import os
import subprocess
import sys
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_app import MODEL_FILE, Failure, PageApp, Sandbox, run_steps, wait_until, whisper_fixture  # noqa: E402
from sorvi_e2e import FAILURES, SKIP, poll, require_files, start_check  # noqa: E402
from test_languages import LANGUAGES, PICKER, SECTIONS  # noqa: E402

DEJAVU = "/usr/share/fonts/truetype/dejavu"
SCAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_text_scan.js")
# The scripts DejaVu has no letters for.
NOT_IN_DEJAVU = {"zh", "zh-TW", "ja", "ko"}
WIDTH, HEIGHT = 680, 570


def dejavu_only(sandbox):
    """A fontconfig file that knows the DejaVu folder and nothing else (its own cache)."""
    path = sandbox.path("fonts.conf")
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n<fontconfig>\n'
                f"  <dir>{DEJAVU}</dir>\n  <cachedir>{sandbox.path('fontconfig-cache')}</cachedir>\n"
                "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n</fontconfig>\n")
    return {"FONTCONFIG_FILE": path}


def font_coverage(env):
    """The code points any font fontconfig offers under `env` can draw."""
    r = subprocess.run(["fc-list", "--format", "%{file}\t%{charset}\n"], env=env, capture_output=True, text=True,
                       timeout=60)
    files, covered = set(), []
    for line in r.stdout.splitlines():
        file, _, charset = line.partition("\t")
        files.add(file)
        for part in charset.split():
            first, _, last = part.partition("-")
            covered.append((int(first, 16), int(last or first, 16)))
    return files, covered


def drawn(c):
    """Whether a character is drawn with a glyph (spaces, controls and direction marks are not)."""
    return unicodedata.category(c) not in ("Cc", "Cf", "Zs", "Zl", "Zp")


class TextRun:
    def __init__(self, sandbox, name, env, languages):
        self.sandbox, self.name, self.env, self.languages = sandbox, name, env, languages
        self.app = None
        self.unfit = []
        self.pictures = []

    def start(self):
        self.sandbox.install_model(whisper_fixture(self.sandbox.binary), MODEL_FILE)
        self.sandbox.write_settings(post_process_enabled=True, debug_mode=True)
        self.app = PageApp(self.sandbox, self.env)
        a = self.app
        a.wait_for("the main layout", "[data-testid=main-layout]")
        a.wait_painted()
        wid = a.x_window("Sorvi")
        self.sandbox.x("xdotool", "windowsize", wid, str(WIDTH), str(HEIGHT))
        wait_until(f"the window at {WIDTH}x{HEIGHT}", lambda: a.js(
            "return [window.innerWidth, window.innerHeight];") == [WIDTH, HEIGHT])
        wait_until("every section in the sidebar", lambda: a.js(
            "return document.querySelectorAll('.sidebar-entry').length;") == len(SECTIONS))
        # A transcribed file, so History shows an entry with its player and buttons.
        a.must("transcribe_audio_file", {"filePath": self.sandbox.speech("hello world")})

    def stop(self):
        app, self.app = self.app, None
        if app is not None:
            app.close()

    def scan(self, code):
        with open(SCAN, encoding="utf-8") as f:
            result = self.app.client.execute_async(f.read(), SECTIONS)
        if "error" in result:
            raise Failure(f"{self.name}/{code}: the scan failed: {result['error']}")
        for section, problems in result["found"].items():
            self.unfit += [f"{self.name}/{code}/{section}: {p['text']}" for p in problems]
            # The picture shows the first of them, with its list open if it needs one.
            first = problems[0]
            self.app.go(section)
            if first.get("open"):
                self.app.click(self.app.wait_for("the list's button", first["open"], timeout=10))
            poll(lambda: self.app.js("const e = document.querySelector(arguments[0]);"
                                     "if (e) e.scrollIntoView({block: 'center'});"
                                     "return !!e;", first["where"]), 10)
            self.pictures.append(self.app.screenshot(f"text-{self.name}-{code}-{section}.png"))
        return result["chars"]

    def each_language(self, check_glyphs=None):
        a = self.app
        for code, label_name, native, _tray in LANGUAGES:
            if code not in self.languages:
                continue
            a.go("about")
            a.choose(PICKER, f"{native} ({label_name})")
            wait_until(f"lang={code}", lambda: a.js("return document.documentElement.lang;") == code)
            chars = self.scan(code)
            if check_glyphs:
                check_glyphs(code, chars)


def main():
    binary, = start_check(__doc__, 1, tools=("WebKitWebDriver", "convert", "xdotool", "fc-list", "espeak-ng"))
    require_files(whisper_fixture(binary))
    if not os.path.isdir(DEJAVU):
        print(f"skipped: no DejaVu fonts in {DEJAVU}")
        return SKIP

    runs = []

    def on_dejavu_only():
        with Sandbox("text-dejavu", binary) as s:
            env = dejavu_only(s)
            files, covered = font_coverage(dict(s.env, **env))
            if not files or any(not f.startswith(DEJAVU + "/") for f in files):
                raise Failure(f"the test's fontconfig offers other fonts: {sorted(files)[:5]}")
            missing = {}

            def glyphs(code, chars):
                for c in chars:
                    if drawn(c) and not any(lo <= ord(c) <= hi for lo, hi in covered):
                        missing.setdefault(f"U+{ord(c):04X} {c!r}", []).append(code)

            run = TextRun(s, "dejavu", env, [c for c, *_ in LANGUAGES if c not in NOT_IN_DEJAVU])
            runs.append(run)
            try:
                run.start()
                # The English pages as a DejaVu-only desktop shows them.
                for section in SECTIONS:
                    run.app.go(section)
                    run.pictures.append(run.app.screenshot(f"text-dejavu-{section}.png"))
                run.each_language(glyphs)
            finally:
                run.stop()
            if missing:
                raise Failure("drawn as empty boxes with only DejaVu: "
                              + "; ".join(f"{c} in {', '.join(codes)}" for c, codes in sorted(missing.items())))
            if run.unfit:
                raise Failure(f"{len(run.unfit)} texts do not fit:\n  " + "\n  ".join(run.unfit))

    def on_desktop_fonts():
        with Sandbox("text-fonts", binary) as s:
            run = TextRun(s, "fonts", {}, [c for c, *_ in LANGUAGES])
            runs.append(run)
            try:
                run.start()
                run.each_language()
            finally:
                run.stop()
            if run.unfit:
                raise Failure(f"{len(run.unfit)} texts do not fit:\n  " + "\n  ".join(run.unfit))

    code = run_steps("page text", [on_dejavu_only, on_desktop_fonts])
    print("screenshots: " + " ".join(p for r in runs for p in r.pictures))
    return 1 if code or FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

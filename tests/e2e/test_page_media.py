#!/usr/bin/python3
"""A model downloaded on the Models page, a WAV dragged onto the File page, and its playback on
the History page, in the real window.

Usage: test_page_media.py <path of the sorvi binary> <path of drag_source_window>
       (inside the test environment)

The program runs on an X server and a sound server of its own, with the Whisper fixture laid in
as a custom model and the loopback server (serving the same fixture as the catalogue's "turbo",
dripped so the download takes a while) as its model base. Models: clicking the catalogue card
downloads it with its progress on the card; about 500 ms after the download completes the switch
to it starts, then it is the selected model and its card says "Active". File: a WAV offered by a
small GTK window is dragged onto the page by XTest (a real XDND drag), reaches the page as drag
events only (no navigation, no DOM drop) and is transcribed to the fixture's text; a dropped text
file is refused with a message and the result stays. History: the dropped file's entry plays to the
end, and the speaker's monitor records it. Exits 77 when a tool is missing.
"""
import array
import os
import select
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_app import (MODEL_FILE, Failure, PageApp, Sandbox, resource, run_steps,  # noqa: E402
                      wait_until, whisper_fixture)
from sorvi_e2e import ELEMENT_KEY, FAILURES, require_files, start_check, stop  # noqa: E402

EN = resource("en")
FIXTURE_TEXT = "Hello world"
CATALOGUE_ID = "turbo"
CATALOGUE_FILE = "ggml-large-v3-turbo.bin"
MONITOR_RATE = 16000
# A 20 ms window counts as sound above this level (full scale 1.0); espeak's pauses stay below it.
SOUND_LEVEL = 0.01


def read_line(stream, timeout):
    """One line from a child's pipe, or "" when none comes in time."""
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline() if ready else ""


def sounding_seconds(samples, rate):
    """How long the 20 ms windows of `samples` (floats, full scale 1.0) rise above SOUND_LEVEL."""
    window = rate // 50
    loud = 0
    for start in range(0, len(samples) - window + 1, window):
        part = samples[start:start + window]
        if (sum(v * v for v in part) / window) ** 0.5 > SOUND_LEVEL:
            loud += 1
    return loud / 50


def wav_samples(path):
    with wave.open(path) as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise Failure(f"{path}: not 16-bit mono")
        data = array.array("h", w.readframes(w.getnframes()))
        return [v / 32768 for v in data], w.getframerate()


class Media:
    def __init__(self, app, sandbox, drag_source):
        self.app, self.sandbox, self.drag_source = app, sandbox, drag_source
        self.wav = sandbox.speech("a file dragged onto the page", "dropped.wav")

    def picture(self, name):
        print("screenshot:", self.app.screenshot(f"page-media-{name}.png"), flush=True)

    # ---- Models

    def catalogue_download(self):
        a = self.app
        a.go("models")
        card = f'.model-card-full[data-model-id="{CATALOGUE_ID}"]'
        a.wait_for("the catalogue card", f'{card}[data-status="downloadable"]')
        # Watches the card from the page itself, so no state between two polls is missed.
        a.js("""
            const card = arguments[0];
            const seen = window.__download = {progress: [], shown: [], complete: null, switching: null, active: null};
            const footer = () => (document.querySelector('.model-status-label') || {}).textContent;
            const before = footer();
            window.__SORVI__.listen('model-download-complete', (e) => {
              if (e.payload === arguments[1] && seen.complete === null) seen.complete = performance.now();
            });
            const look = () => {
              const bar = document.querySelector(card + ' .model-progress progress');
              if (bar && seen.progress[seen.progress.length - 1] !== bar.value) {
                seen.progress.push(bar.value);
                seen.shown.push(bar.nextElementSibling ? bar.nextElementSibling.textContent : '');
              }
              const el = document.querySelector(card);
              if (el && el.dataset.status === 'active' && seen.active === null) seen.active = performance.now();
              // The footer names the model it switches to as soon as the switch starts.
              if (seen.complete !== null && seen.switching === null && footer() !== before)
                seen.switching = performance.now();
            };
            new MutationObserver(look).observe(document.body, {subtree: true, childList: true, attributes: true,
                                                               characterData: true});
            """, card, CATALOGUE_ID)
        a.click(a.find(f"{card} .model-download"))
        a.wait_for("progress on the card", f"{card} .model-progress progress")
        seen = wait_until("the downloaded model active", lambda: (lambda d: d if d["active"] else None)(
            a.js("return window.__download;")), timeout=90)
        progress = [p for p in seen["progress"] if 0 < p < 100]
        if len(set(progress)) < 2 or progress != sorted(progress):
            raise Failure(f"the card's progress went {seen['progress']!r}")
        if not any(s.endswith("%") for s in seen["shown"]):
            raise Failure(f"the card showed no percentage: {seen['shown']!r}")
        if seen["complete"] is None:
            raise Failure("the card became active with no completed download")
        if seen["switching"] is None:
            raise Failure("the footer never showed the switch")
        delay = seen["switching"] - seen["complete"]
        print(f"progress shown {len(seen['progress'])} times; download complete -> switch started: {delay:.0f} ms, "
              f"card active: {seen['active'] - seen['complete']:.0f} ms", flush=True)
        # The switch waits half a second after the download.
        if delay < 450:
            raise Failure(f"the switch started {delay:.0f} ms after the download")
        wait_until("turbo as selected_model", lambda: self.sandbox.read_settings().get("selected_model")
                   == CATALOGUE_ID, timeout=10)
        active = a.find(f'{card}[data-status="active"]')
        a.js("arguments[0].scrollIntoView({block: 'center'});", {ELEMENT_KEY: active})
        badge = a.text(a.find(f'{card}[data-status="active"] .model-card-title'))
        if EN["modelSelector.active"] not in badge:
            raise Failure(f"the active card's title reads {badge!r}")
        if not os.path.exists(os.path.join(self.sandbox.data_dir, "models", CATALOGUE_FILE)):
            raise Failure("the downloaded model is not in the models folder")
        self.picture("models-active")

    # ---- File

    def drag_onto_page(self, path):
        """A real drag: the pointer, moved by XTest, carries `path` from a source window of its own
        onto the drop zone and lets go there. Returns the drag events the page received."""
        a, s = self.app, self.sandbox
        zone = a.wait_for("the drop zone", ".audio-file-page .drop-zone")
        a.js("""
            window.__drops = [];
            if (!window.__dom) {
              window.__dom = [];
              window.__SORVI__.listen('sorvi://drag-drop', (e) => window.__drops.push(e.payload));
              for (const name of ['dragenter', 'dragover', 'drop'])
                document.addEventListener(name, () => window.__dom.push(name), true);
            }""")
        source = s.spawn([self.drag_source, "1080", "600", path], stdout=subprocess.PIPE, text=True)
        ready = read_line(source.stdout, 15).split()
        if not ready or ready[0] != "READY":
            raise Failure(f"the drag source window said {ready!r}")
        sx, sy, sw, sh = map(int, ready[1:])
        start = (sx + sw // 2, sy + sh // 2)
        info = s.xwininfo(a.x_window("Sorvi"))
        origin = [int(info.split(f"Absolute upper-left {axis}:")[1].split()[0]) for axis in "XY"]
        centre = a.js("const r = arguments[0].getBoundingClientRect();"
                      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
                      {ELEMENT_KEY: zone})
        target = (origin[0] + centre[0], origin[1] + centre[1])

        def move(x, y):
            s.x("xdotool", "mousemove", str(x), str(y))
            time.sleep(0.04)

        def glide(frm, to, steps=12):
            for i in range(1, steps + 1):
                move(frm[0] + (to[0] - frm[0]) * i // steps, frm[1] + (to[1] - frm[1]) * i // steps)

        # A click first, so the source window has seen the pointer before the drag.
        move(*start)
        s.x("xdotool", "click", "1")
        time.sleep(0.3)
        s.x("xdotool", "mousedown", "1")
        time.sleep(0.06)
        glide(start, target)
        glide(target, (target[0] + 5, target[1] + 5), 2)
        wait_until("the drag over the page", lambda: a.js("return window.__drops.some(d => d.type === 'over');"),
                   timeout=10)
        if a.js("return document.querySelector('.drop-zone.dragging') === null;"):
            raise Failure("the drop zone does not show the drag")
        s.x("xdotool", "mouseup", "1")
        drops = wait_until("the drop on the page", lambda: (lambda d: d if d and d[-1]["type"] == "drop" else None)(
            a.js("return window.__drops;")), timeout=10)
        stop(source, "the drag source window")
        return drops

    def untouched_page(self, url):
        """Neither WebKit's own drop handling nor a navigation followed a drop."""
        after = self.app.js("return [window.__dom, location.href];")
        if after != [[], url]:
            raise Failure(f"the page's own drop handling ran or it navigated: {after!r}")

    def dropped_file(self):
        a = self.app
        a.go("audioTranscribe")
        url = a.js("return location.href;")
        drops = self.drag_onto_page(self.wav)
        if drops[-1]["paths"] != [self.wav]:
            raise Failure(f"the drop carried {drops[-1]!r}")
        shown = wait_until("the dropped file transcribed", lambda: (lambda r: r if r[1] else None)(a.js(
            "const n = document.querySelector('.audio-file-name');"
            "const t = document.querySelector('.audio-file-result .result-text');"
            "return [n && n.title, t && t.textContent];")), timeout=90)
        if shown != ["dropped.wav", FIXTURE_TEXT]:
            raise Failure(f"the page shows {shown!r}")
        self.untouched_page(url)
        self.picture("file-dropped")

    def dropped_text_file(self):
        """A text file is refused with a message; the page and its last result stay."""
        a = self.app
        a.go("audioTranscribe")
        url = a.js("return location.href;")
        notes = self.sandbox.path("notes.txt")
        with open(notes, "w") as f:
            f.write("not audio\n")
        drops = self.drag_onto_page(notes)
        if drops[-1]["paths"] != [notes]:
            raise Failure(f"the drop carried {drops[-1]!r}")
        wait_until("the refusal", lambda: a.js(
            "return Array.from(document.querySelectorAll('.toast')).some(t => t.textContent.includes(arguments[0]));",
            EN["audioTranscribe.unsupportedFormat"]), timeout=10)
        result = a.js("const t = document.querySelector('.audio-file-result .result-text'); return t && t.textContent;")
        if result != FIXTURE_TEXT:
            raise Failure(f"the last result became {result!r}")
        self.untouched_page(url)

    # ---- History

    def played_entry(self):
        """The dropped file's entry plays to the end through the sound server's speaker."""
        a, s = self.app, self.sandbox
        a.go("history")
        row = a.newest_history_row("the dropped file's entry on top", FIXTURE_TEXT)
        capture_path = s.path("monitor.raw")
        with open(capture_path, "wb") as out:
            recorder = s.spawn(["parec", "--device=speaker.monitor", "--format=s16le", f"--rate={MONITOR_RATE}",
                                "--channels=1", "--latency-msec=20"], stdout=out, stderr=subprocess.DEVNULL)
        # parec's stream is up once the monitor lists it as a reader.
        wait_until("the monitor recording", lambda: "parec" in s.pactl("list", "source-outputs").stdout.lower()
                   or os.path.getsize(capture_path) > 0, timeout=10)
        audio = f"{row} audio"
        a.click(a.find(f"{row} .player-button"))
        state = lambda: a.js("const e = document.querySelector(arguments[0]);"  # noqa: E731
                             "return e && {ended: e.ended, time: e.currentTime, duration: e.duration,"
                             " error: e.error && e.error.message};", audio)
        source, rate = wav_samples(self.wav)
        length = len(source) / rate
        try:
            wait_until("the entry played to the end", lambda: (lambda st: st and st["ended"] and st["time"] > 0)(
                state()), timeout=length + 30)
        except Failure:
            raise Failure(f"the player did not play to the end: {state()}") from None
        time.sleep(0.5)
        stop(recorder, "parec")
        with open(capture_path, "rb") as f:
            recorded = [v / 32768 for v in array.array("h", f.read())]
        heard = sounding_seconds(recorded, MONITOR_RATE)
        spoken = sounding_seconds(source, rate)
        peak = max((abs(v) for v in recorded), default=0)
        print(f"monitor: {len(recorded) / MONITOR_RATE:.2f} s recorded, sound for {heard:.2f} s "
              f"(the file: {spoken:.2f} s of {length:.2f} s), peak {peak:.2f}", flush=True)
        if heard < 0.8 * spoken:
            raise Failure(f"the speaker's monitor heard {heard:.2f} s of the file's {spoken:.2f} s of sound")


def main():
    binary, drag_source = start_check(__doc__, 2, tools=("WebKitWebDriver", "xdotool", "espeak-ng", "convert", "parec",
                                                         "pulseaudio", "pactl"))
    require_files(whisper_fixture(binary))

    code = 1
    with Sandbox("page-media", binary, pulse=True) as s:
        # Dripped, so the card shows several steps of progress.
        base = s.serve_files({CATALOGUE_FILE: whisper_fixture(binary)}, drip=(32 * 1024, 40))

        s.install_model(whisper_fixture(binary), MODEL_FILE)
        app = PageApp(s, extra_env={"SORVI_MODEL_BASE_URL": base})
        app.wait_for("the main layout", "[data-testid=main-layout]")
        app.wait_painted()
        media = Media(app, s, drag_source)
        code = run_steps("page media", [media.catalogue_download, media.dropped_file, media.dropped_text_file,
                                        media.played_entry])
        app.close()
    return 1 if code or FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

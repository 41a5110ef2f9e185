#!/usr/bin/python3
"""By-hand benchmark: picking another interface language on the About page until the window is
repainted in it. The clock starts at the click on the picker's option (the event's own time
stamp) and stops in the task after the first frame painted once the document's `lang` changed;
both are read on the page's clock.

Usage (inside the test environment): bench/frontend_language_switch.py build/sorvi [switches]
One start with a model in the models folder; the picker walks through the languages in the
table's order, round and round, and each switch is one sample. Prints every switch and the
median.
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from page_app import MODEL_FILE, PageApp, Sandbox, whisper_fixture  # noqa: E402
from sorvi_e2e import wait_until  # noqa: E402

PICKER = ".about-page .group-box > .setting-row:first-child"

# Arms the probe before the option is clicked: the click's time stamp, then the task after the
# frame that follows the change of `lang` (a frame callback asked for before that frame runs in
# it; the task it queues runs after its paint).
ARM = """
window.__switch = {start: null, painted: null};
const picked = e => {
  if (!(e.target.closest && e.target.closest('.dropdown-option'))) return;
  document.removeEventListener('click', picked, true);
  const now = performance.now();
  window.__switch.start = e.timeStamp > 0 && e.timeStamp <= now ? e.timeStamp : now;
};
document.addEventListener('click', picked, true);
new MutationObserver((records, observer) => {
  observer.disconnect();
  requestAnimationFrame(() => setTimeout(() => { window.__switch.painted = performance.now(); }, 0));
}).observe(document.documentElement, {attributes: true, attributeFilter: ['lang']});
"""
RESULT = "const s = window.__switch; return s && s.start !== null && s.painted !== null ? s.painted - s.start : null;"


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    switches = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    times = []
    with Sandbox("language-switch", binary) as s:
        s.install_model(whisper_fixture(binary), MODEL_FILE)
        app = PageApp(s)
        app.wait_for("the main layout", "[data-testid=main-layout]")
        app.wait_painted()
        app.go("about")
        # The list is drawn only while open: open it once to read the labels, then close it.
        button = app.wait_for("the picker", f"{PICKER} .dropdown-button")
        app.click(button)
        languages = wait_until("the picker's options", lambda: app.js(
            "return Array.from(document.querySelectorAll(arguments[0] + ' .dropdown-option'))"
            ".map(o => o.textContent);", PICKER))
        app.click(button)
        order = languages[1:] + languages[:1]  # starts in English, so English comes last
        for i in range(switches):
            label = order[i % len(order)]
            app.js(ARM)
            app.choose(PICKER, label)
            ms = wait_until(f"the window repainted in {label}", lambda: app.js(RESULT))
            times.append(ms)
            print(f"switch {i + 1} to {label}: {ms:.1f} ms", flush=True)
        app.close()
    print(f"median of {len(times)}: {statistics.median(times):.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())

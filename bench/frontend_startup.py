#!/usr/bin/python3
"""By-hand benchmark: how long the settings window takes from the shell loading its page to the
main layout painted (a performance mark set in the frame after the layout's first render).
Both ends are read on the page's clock, so one clock serves both.

Usage (inside the test environment): bench/frontend_startup.py build/sorvi [runs]
Each run is a fresh start with one model in the models folder; prints every run and the median,
and beside them WebKit's own first-contentful-paint time, which needs no help from the page.
"""
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from test_frontend_flows import Session  # noqa: E402
from test_webdriver import app_env, free_port, try_find, wait_until  # noqa: E402

MARK = """
const m = performance.getEntriesByName('sorvi-main-layout-painted')[0];
const p = performance.getEntriesByName('first-contentful-paint')[0];
return m ? [m.startTime, p ? p.startTime : -1] : null;"""


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    fixture = os.path.join(os.path.dirname(binary), "fixtures", "whisper", "ggml-tiny-random.bin")
    times, paints = [], []
    for i in range(runs):
        root = tempfile.mkdtemp(prefix="sorvi-startup-")
        try:
            models = os.path.join(root, "home", ".local", "share", "com.zarn.sorvi", "models")
            os.makedirs(models)
            shutil.copy(fixture, os.path.join(models, "ggml-small.bin"))
            env = app_env(root, free_port())
            with Session(binary, root, env, f"run{i}") as s:
                wait_until("the main layout", lambda: try_find(s.client, "[data-testid=main-layout]"))
                ms, fcp = wait_until("the paint mark", lambda: s.client.call("POST", "/execute/sync",
                                                                           {"script": MARK, "args": []}))
                times.append(ms)
                paints.append(fcp)
                print(f"run {i + 1}: {ms:.1f} ms (first contentful paint {fcp:.1f} ms)", flush=True)
        finally:
            shutil.rmtree(root, ignore_errors=True)
    print(f"median of {len(times)}: {statistics.median(times):.1f} ms "
          f"(first contentful paint {statistics.median(paints):.1f} ms)")


if __name__ == "__main__":
    main()

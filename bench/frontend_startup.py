#!/usr/bin/python3
"""By-hand benchmark: how long the settings window takes from the shell loading its page to the
main layout painted (a performance mark set in the frame after the layout's first render).
Both ends are read on the page's clock, so one clock serves both. The page's clock starts when
its web process begins the navigation; the time from the program's start (system clock, which
the page's time origin is taken from) is printed beside it, and holds the core's set-up and
the start of WebKit's processes as well.

Usage (inside the test environment): bench/frontend_startup.py build/sorvi [runs]
Each run is a fresh start (its own HOME, data folder and X server) with one model in the models
folder; prints every run and the median, and beside them WebKit's own first-contentful-paint time,
which needs no help from the page. Ends with the size of each file of the embedded bundle, raw and
gzip.
"""
import gzip
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from sorvi_e2e import Sandbox, build_dir, fixture_path, wait_until  # noqa: E402

MARK = """
const m = performance.getEntriesByName('sorvi-main-layout-painted')[0];
const p = performance.getEntriesByName('first-contentful-paint')[0];
return m ? [m.startTime, p ? p.startTime : -1, performance.timeOrigin + m.startTime] : null;"""


def bundle_sizes(binary):
    dist = os.path.join(build_dir(binary), "frontend-dist")
    rows = []
    for folder, _dirs, files in os.walk(dist):
        for name in sorted(files):
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            rows.append((os.path.relpath(path, dist), len(data), len(gzip.compress(data, 9))))
    return sorted(rows)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    fixture = fixture_path(binary, "whisper", "ggml-tiny-random.bin")
    times, paints, totals = [], [], []
    for i in range(runs):
        with Sandbox(f"startup{i}", binary) as s:
            s.install_model(fixture, "ggml-small.bin", "small")
            started = time.time() * 1000
            app = s.start(automation=True)
            client = s.attach_driver(app)
            wait_until("the main layout", lambda: client.try_find("[data-testid=main-layout]"))
            ms, fcp, painted = wait_until("the paint mark", lambda: client.execute(MARK))
            times.append(ms)
            paints.append(fcp)
            totals.append(painted - started)
            print(f"run {i + 1}: {ms:.1f} ms (first contentful paint {fcp:.1f} ms; "
                  f"{painted - started:.0f} ms from the program's start)", flush=True)
            client.end_session()
            app.stop()
    print(f"median of {len(times)}: {statistics.median(times):.1f} ms "
          f"(first contentful paint {statistics.median(paints):.1f} ms; "
          f"{statistics.median(totals):.0f} ms from the program's start)")
    print("bundle (bytes raw / gzip):")
    for name, raw, packed in bundle_sizes(binary):
        print(f"  {name}: {raw} / {packed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

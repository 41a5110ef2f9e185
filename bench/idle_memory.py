#!/usr/bin/python3
"""By-hand benchmark: the memory the program and its children (WebKit's web and network
processes) hold at idle, 10 s after a start with no model loaded (the main window and the hidden
overlay built, nothing recorded). Resident set (RSS) and proportional set size (PSS, where pages
shared between the processes count once over all of them) from /proc/PID/smaps_rollup.

Usage (inside the test environment): bench/idle_memory.py build/sorvi [other/sorvi ...] [--runs N]
Each run is a fresh start (its own HOME, data folder and X server); every binary given is measured
in the same run, one after the other, so a change can be compared with the build before it.
Prints each process of each run, then the median totals per binary.
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from sorvi_e2e import Sandbox  # noqa: E402

IDLE_SECONDS = 10


def children_of(pid):
    """Every descendant of pid (from each process's parent in /proc/PID/stat)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name is in parentheses and may hold spaces; the parent's pid is the second field after it.
        parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for child, its_parent in parents.items():
            if its_parent == parent:
                found.append(child)
                frontier.append(child)
    return found


def memory_kib(pid):
    """(name, RSS, PSS) in KiB of one process."""
    with open(f"/proc/{pid}/comm") as f:
        name = f.read().strip()
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss"):
                values[key] = int(rest.split()[0])
    return name, values["Rss"], values["Pss"]


def physical_pages(pid):
    """The physical frames the process maps (resident pages only); empty without root."""
    frames = set()
    try:
        pagemap = open(f"/proc/{pid}/pagemap", "rb")
    except OSError:
        return frames
    with pagemap, open(f"/proc/{pid}/smaps") as smaps:
        start = end = None
        for line in smaps:
            head = line.split()[0]
            if "-" in head and not head.endswith(":"):
                start, end = (int(x, 16) for x in head.split("-"))
            elif head == "Rss:" and int(line.split()[1]) > 0:
                pagemap.seek(start // 4096 * 8)
                data = pagemap.read((end - start) // 4096 * 8)
                for i in range(0, len(data), 8):
                    entry = int.from_bytes(data[i:i + 8], "little")
                    if entry >> 63 & 1:
                        frame = entry & ((1 << 55) - 1)
                        if frame:
                            frames.add(frame)
    return frames


def measure(binary, run):
    with Sandbox(f"idle-memory{run}", binary) as s:
        app = s.start(wait="window")
        time.sleep(IDLE_SECONDS)
        pids = [app.pid, *children_of(app.pid)]
        rows = [memory_kib(pid) for pid in pids]
        frames = set()
        for pid in pids:
            frames |= physical_pages(pid)
        app.stop()
    return rows, len(frames) * 4 / 1024


def main():
    args = sys.argv[1:]
    runs = 3
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    binaries = [os.path.abspath(b) for b in args]
    totals = {b: [] for b in binaries}
    for run in range(runs):
        for binary in binaries:
            rows, own = measure(binary, run)
            rss = sum(r[1] for r in rows) / 1024
            pss = sum(r[2] for r in rows) / 1024
            totals[binary].append((rss, pss, own, len(rows)))
            detail = ", ".join(f"{name} {r / 1024:.0f}/{p / 1024:.0f}" for name, r, p in rows)
            print(f"run {run + 1} {binary}: RSS {rss:.0f} MiB, PSS {pss:.0f} MiB, own pages {own:.0f} MiB "
                  f"({len(rows)} processes, RSS/PSS MiB: {detail})", flush=True)
    for binary, values in totals.items():
        print(f"median of {runs} {binary}: RSS {statistics.median(v[0] for v in values):.0f} MiB, "
              f"PSS {statistics.median(v[1] for v in values):.0f} MiB, "
              f"own pages {statistics.median(v[2] for v in values):.0f} MiB, "
              f"{statistics.median(v[3] for v in values):.0f} processes")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The cancel key during a dictation, with each keyboard implementation: nothing pasted, no
history row, the muted output restored, and the next dictation runs as usual.

Usage: test_dictation_cancel.py <sorvi binary> <fake_status_notifier_watcher> <target window>
(inside the test environment). See dictation_road.py.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dictation_road  # noqa: E402

if __name__ == "__main__":
    sys.exit(dictation_road.main(
        [(f"cancel {implementation}", lambda b, w, t, shots, i=implementation: dictation_road.cancel_road(b, t, i))
         for implementation in ("gruvo_keys", "shell")]))

#!/usr/bin/python3
"""The dictation road with the shell keyboard implementation, held and tapped.

Usage: test_dictation_shell.py <sorvi binary> <fake_status_notifier_watcher> <target window>
(inside the test environment). See dictation_road.py.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dictation_road  # noqa: E402

if __name__ == "__main__":
    sys.exit(dictation_road.main(dictation_road.road_steps("shell")))

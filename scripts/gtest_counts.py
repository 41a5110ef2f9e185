#!/usr/bin/env python3
"""Sums the GoogleTest cases of a run from the per-suite JSON reports (gtest-results/ of a build
directory): prints "CASES PASSED FAILED SKIPPED". ctest counts one test per suite; this counts
the cases inside them."""
import json
import pathlib
import sys

cases = passed = failed = skipped = 0
for report in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    try:
        data = json.loads(report.read_text())
    except (OSError, ValueError):
        continue  # a suite that crashed mid-write: ctest already counts it as failed
    for suite in data.get("testsuites", []):
        for case in suite.get("testsuite", []):
            if case.get("status") != "RUN":
                continue
            cases += 1
            if case.get("failures"):
                failed += 1
            elif case.get("result") == "SKIPPED":
                skipped += 1
            else:
                passed += 1
print(cases, passed, failed, skipped)

#!/usr/bin/env bash
# Installs what is missing, builds, starts the test environment and runs every test: the normal
# build's tests, then the unit tests under the sanitizers (scripts/sanitize.sh), then a short run
# of every fuzz target (scripts/fuzz.sh). The last line sums all three; the exit status is theirs.
# Before it, one line per part says how long the part took.
set -euo pipefail
cd "$(dirname "$0")/.."
part_times=()
part_start=$SECONDS
# Closes the running part under the name $1 and starts the next one.
part_done() {
  part_times+=("$(printf 'time: %-17s %5d s' "$1" $((SECONDS - part_start)))")
  part_start=$SECONDS
}
bash scripts/setup.sh
part_done "set-up"
bash scripts/build.sh
part_done "build"
. scripts/test-env.sh
# The instrumented build (see below) runs in a process group of its own, ended with the run.
ibuild_pid=""
stop_instrumented_build() {
  [ -n "$ibuild_pid" ] || return 0
  kill -- "-$ibuild_pid" 2>/dev/null
  wait "$ibuild_pid" 2>/dev/null
  ibuild_pid=""
}
trap 'set +e; stop_instrumented_build; test_env_down' EXIT
test_env_up
# The transducer engine's model hub: a closed loopback port, so no test can reach the real hub.
export REGISTRY_URL=http://127.0.0.1:9 MODEL_REGISTRY_URL=http://127.0.0.1:9
JOBS=${JOBS:-$(nproc)}
export JOBS

# Prints "PASSED FAILED" from ctest's verdict in the log $1; a run that never reached its
# verdict (a build that failed, a crashed ctest) counts as one failure.
ctest_counts() {
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 || true)
  if [ -z "$line" ]; then echo "0 1"; return; fi
  # "100% tests passed, 0 tests failed out of 512"
  local failed total
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  echo "$((total - failed)) $failed"
}

# "CASES PASSED FAILED SKIPPED" of the GoogleTest cases the run of build directory $1 ran; ctest
# counts each suite as one test (cmake/GTestSuites.cmake).
gtest_cases() { python3 scripts/gtest_counts.py "$1/gtest-results"; }
cases_line() {  # label build-directory
  local cases passed failed skipped
  read -r cases passed failed skipped < <(gtest_cases "$2")
  echo "$1: $cases GoogleTest cases run in its suites: $passed passed, $failed failed, $skipped skipped"
}

mkdir -p build/logs
rm -rf build/gtest-results
# The instrumented build starts beside the normal tests, at idle priority: the tests spend much of
# their time waiting on spoken audio, windows and timers, and the build takes only the processor
# time they leave, so on a small machine it is mostly done when they end and slows none of them.
idle=(nice -n 19)
chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0)
command -v ionice >/dev/null 2>&1 && ionice -c 3 true 2>/dev/null && idle+=(ionice -c 3)
setsid "${idle[@]}" bash scripts/sanitize.sh --build-only >build/logs/instrumented-build.log 2>&1 &
ibuild_pid=$!
set +e
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 600) | tee build/logs/ctest.log
tests_rc=${PIPESTATUS[0]}
part_done "tests"
# ctest prints timing lines after its verdict; repeat the verdict so it stays in view.
grep -E '^[0-9]+% tests passed' build/logs/ctest.log | tail -n 1

# CI ends a run at 90 minutes. The two instrumented builds and their runs take up to about as long
# again as everything before them; on a machine too slow for them within the limit they are left
# out, loudly, rather than the whole run being cut off without a verdict.
limit_minutes=${SORVI_TEST_LIMIT_MINUTES:-85}
instrumented=1
if [ $((SECONDS * 2)) -gt $((limit_minutes * 60)) ]; then
  instrumented=0
  echo "WARNING: sanitizer and fuzz parts NOT RUN: the normal part took $((SECONDS / 60)) minutes, too long" \
       "for them to end within ${limit_minutes} (set SORVI_TEST_LIMIT_MINUTES to change the limit)"
fi

asan_rc=0
: >build/logs/sanitize.log
if [ "$instrumented" -eq 0 ]; then
  stop_instrumented_build
else
  # One instrumented build serves both the sanitizer run and the fuzz targets; its time here is
  # what was left of it when the normal tests ended.
  echo "== instrumented build: unit tests and fuzz targets (build-asan), started beside the tests"
  wait "$ibuild_pid"
  asan_rc=$?
  ibuild_pid=""
  cat build/logs/instrumented-build.log
  part_done "instrumented build"
  echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan)"
  bash scripts/sanitize.sh 2>&1 | tee build/logs/sanitize.log
  [ "${PIPESTATUS[0]}" -ne 0 ] && asan_rc=1
  part_done "sanitizer tests"
  grep -E '^[0-9]+% tests passed' build/logs/sanitize.log | tail -n 1
fi

fuzz_rc=0
fuzz_counts="0 0"
# The fuzz part (built with the sanitizer run's programs) runs for three minutes; it too stays out
# when it could not end within the limit.
fuzz_run=$instrumented
if [ "$fuzz_run" -eq 1 ] && [ $((SECONDS + 5 * 60)) -gt $((limit_minutes * 60)) ]; then
  fuzz_run=0
  echo "WARNING: fuzz part NOT RUN: $((SECONDS / 60)) minutes have passed, too many for it to end within" \
       "${limit_minutes} (set SORVI_TEST_LIMIT_MINUTES to change the limit)"
fi
if [ "$fuzz_run" -eq 1 ] && [ -f scripts/fuzz.sh ]; then
  echo "== fuzz targets, 20 s each (build-asan)"
  bash scripts/fuzz.sh --ci 20 2>&1 | tee build/logs/fuzz.log
  fuzz_rc=${PIPESTATUS[0]}
  part_done "fuzz runs"
  line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' build/logs/fuzz.log | tail -n 1 || true)
  if [ -n "$line" ]; then
    fuzz_counts=$(sed -E 's/^fuzz: ([0-9]+) passed, ([0-9]+) failed.*/\1 \2/' <<<"$line")
  else
    fuzz_counts="0 1"
  fi
fi
set -e

read -r tests_pass tests_fail < <(ctest_counts build/logs/ctest.log)
asan_pass=0 asan_fail=0
[ "$instrumented" -eq 1 ] && read -r asan_pass asan_fail < <(ctest_counts build/logs/sanitize.log)
read -r fuzz_pass fuzz_fail <<<"$fuzz_counts"
# A part that failed without a failing count (a build error after its tests) still fails the run.
[ "$tests_rc" -ne 0 ] && [ "$tests_fail" -eq 0 ] && tests_fail=1
[ "$asan_rc" -ne 0 ] && [ "$asan_fail" -eq 0 ] && asan_fail=1
[ "$fuzz_rc" -ne 0 ] && [ "$fuzz_fail" -eq 0 ] && fuzz_fail=1
printf '%s\n' "${part_times[@]}"
echo "time: whole run         $(printf '%5d' "$SECONDS") s"
cases_line "tests" build
[ "$instrumented" -eq 1 ] && cases_line "sanitizer tests" build-asan
passed=$((tests_pass + asan_pass + fuzz_pass))
failed=$((tests_fail + asan_fail + fuzz_fail))
total=$((passed + failed))
if [ "$fuzz_run" -eq 1 ]; then
  echo "parts (passed/failed): tests $tests_pass/$tests_fail, sanitizer tests $asan_pass/$asan_fail, fuzz targets $fuzz_pass/$fuzz_fail"
elif [ "$instrumented" -eq 1 ]; then
  echo "parts (passed/failed): tests $tests_pass/$tests_fail, sanitizer tests $asan_pass/$asan_fail, fuzz targets not run (time)"
else
  echo "parts (passed/failed): tests $tests_pass/$tests_fail, sanitizer tests and fuzz targets not run (time)"
fi
# One closing line over every part, in ctest's own form; like ctest, any failure keeps it under 100%.
percent=$((total > 0 ? passed * 100 / total : 0))
[ "$failed" -gt 0 ] && [ "$percent" -eq 100 ] && percent=99
echo "$percent% tests passed, $failed tests failed out of $total"
exit $((failed == 0 ? 0 : 1))

#!/usr/bin/env bash
# libFuzzer targets of the readers of outside input (fuzz/), built with clang 14 into build-asan/
# (the instrumented build the sanitizer run shares, scripts/instrumented.sh).
#
#   scripts/fuzz.sh TARGET [SECONDS]   builds and runs one target (default 60 s) on a working
#                                      corpus in build-asan/corpus/TARGET seeded from
#                                      fuzz/corpus/TARGET; a crash is written to
#                                      build-asan/findings/TARGET/
#   scripts/fuzz.sh --ci SECONDS       builds every target, replays its seed corpus and runs it
#                                      SECONDS, JOBS (at most 4) at a time; ends with
#                                      "fuzz: N passed, N failed"
#   scripts/fuzz.sh --list             the target names
#
# JOBS sets the build's parallelism and how many targets --ci runs at once (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. scripts/instrumented.sh
BUILD="$INSTRUMENTED_BUILD"
JOBS=${JOBS:-2}
TARGETS=(settings_store hotkey command_dispatcher audio_file model_archive engine_metadata hub_listing instance_message)

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

build() {  # target names
  instrumented_configure
  local names=()
  for t in "$@"; do names+=(--target "sorvi_fuzz_$t"); done
  cmake --build "$BUILD" -j "$JOBS" "${names[@]}"
}

known() { local t; for t in "${TARGETS[@]}"; do [ "$t" = "$1" ] && return 0; done; return 1; }

# Runs one built target for the given seconds; the exit status is libFuzzer's.
run() {  # target seconds
  local t=$1 seconds=$2
  local work="$BUILD/corpus/$t" findings="$BUILD/findings/$t"
  mkdir -p "$work" "$findings"
  # The targets write their inputs to files and the store syncs them; memory is far quicker.
  local tmp=${TMPDIR:-/tmp}
  [ -w /dev/shm ] && [ -z "${TMPDIR:-}" ] && tmp=/dev/shm
  # Leaks inside the libraries we do not build are not ours to fix; our own still count.
  TMPDIR="$tmp" ASAN_OPTIONS="halt_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
  LSAN_OPTIONS="suppressions=$ROOT/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    "$BUILD/fuzz/sorvi_fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
      -artifact_prefix="$findings/" -print_final_stats=1 "$work" "$ROOT/fuzz/corpus/$t"
}

case "${1:-}" in
  ""|-h|--help) usage ;;
  --list) printf '%s\n' "${TARGETS[@]}" ;;
  --ci)
    seconds=${2:?"--ci needs SECONDS"}
    build "${TARGETS[@]}"
    passed=0 failed=0
    mkdir -p "$BUILD/findings"
    # Targets fuzz side by side, each on a core of its own for its whole time: the part ends
    # sooner on more cores and no target gets less fuzzing for it. At most four at once, as each
    # may grow to the RSS limit.
    at_once=$((JOBS < 4 ? JOBS : 4))
    for ((first = 0; first < ${#TARGETS[@]}; first += at_once)); do
      batch=("${TARGETS[@]:first:at_once}")
      pids=()
      for t in "${batch[@]}"; do
        run "$t" "$seconds" >"$BUILD/findings/$t.ci.log" 2>&1 &
        pids+=($!)
      done
      for i in "${!batch[@]}"; do
        t=${batch[i]} log="$BUILD/findings/${batch[i]}.ci.log"
        if wait "${pids[i]}"; then
          passed=$((passed + 1)); echo "fuzz: $t passed ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo ?) runs)"
        else
          failed=$((failed + 1)); echo "fuzz: $t FAILED (log: $log)"; tail -n 40 "$log"
        fi
      done
    done
    echo "fuzz: $passed passed, $failed failed"
    [ "$failed" -eq 0 ] ;;
  *)
    known "$1" || { echo "fuzz: unknown target '$1' (see --list)" >&2; exit 2; }
    build "$1"
    run "$1" "${2:-60}" ;;
esac

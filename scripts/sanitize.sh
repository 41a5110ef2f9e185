#!/usr/bin/env bash
# Builds the program's own code and its unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ (shared with the fuzz targets, see
# scripts/instrumented.sh) and runs the unit tests there (whisper.cpp, ONNX Runtime and the
# system's libraries run uninstrumented). Run it inside the test environment, like the normal
# tests (scripts/test.sh does). Extra arguments go to ctest, e.g. -R Settings.
#   scripts/sanitize.sh --build-only   builds the test programs and the fuzz targets, runs nothing
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
JOBS=${JOBS:-$(nproc)}
. scripts/instrumented.sh
instrumented_configure
if [ "${1:-}" = "--build-only" ]; then
  # One build for both instrumented parts keeps both cores busy to the end of it.
  cmake --build "$INSTRUMENTED_BUILD" -j "$JOBS" --target "${INSTRUMENTED_TEST_TARGETS[@]}" sorvi_fuzz_all
  exit 0
fi
cmake --build "$INSTRUMENTED_BUILD" -j "$JOBS" --target "${INSTRUMENTED_TEST_TARGETS[@]}"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd "$INSTRUMENTED_BUILD"
rm -rf gtest-results
# "node" tests run no code of ours; the integration and end-to-end tests stay in the normal run.
# Twice as many at once as there are jobs: a quarter of the run is spent waiting (loopback servers,
# timeouts, retry delays) with nothing beside it, and the part ends a fifth sooner on 2 cores.
ctest -L unit -LE node --output-on-failure -j "$((JOBS * 2))" --timeout 600 "$@"

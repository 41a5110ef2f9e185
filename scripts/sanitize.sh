#!/usr/bin/env bash
# Builds the program's own code and its unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs the unit tests there (whisper.cpp, ONNX
# Runtime and the system's libraries run uninstrumented). Run it inside the test environment,
# like the normal tests (scripts/test.sh does). Extra arguments go to ctest, e.g. -R Settings.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
JOBS=${JOBS:-$(nproc)}
if [ ! -f build-asan/CMakeCache.txt ]; then
  # Line tables are all a sanitizer report needs; full debug info would cost a quarter of the
  # compile time on a small machine. -O1 compiles a fifth faster than -O2 and is the level the
  # sanitizers are made for.
  # Linked without PIE: the instrumented test program carries millions of relative relocations,
  # and applying them at each start cost half a second of each test's second under the sanitizers.
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVI_SANITIZE=address,undefined \
        -DSORVI_BUILD_BENCHMARKS=OFF -DCMAKE_EXE_LINKER_FLAGS="-no-pie" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
fi
# Only the programs the unit tests run: no front end, no GTK shell, no integration tests.
cmake --build build-asan -j "$JOBS" --target sorvi_unit_tests sorvi_descriptor_tests sorvi_bindgen

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd build-asan
rm -rf gtest-results
# "node" tests run no code of ours; the integration and end-to-end tests stay in the normal run.
ctest -L unit -LE node --output-on-failure -j "$JOBS" --timeout 600 "$@"

#!/usr/bin/env bash
# Configures and builds everything into build/ (the program is build/sorvi).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
if [ ! -f build/CMakeCache.txt ]; then
  # Line tables only: backtraces keep their files and lines, and a cold build on a small machine
  # takes a quarter less time than with full debug information.
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@"
fi
cmake --build build -j "$JOBS"

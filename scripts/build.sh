#!/usr/bin/env bash
# Configures and builds everything into build/ (the program is build/sorvi).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
launcher=()
# A compiler cache keeps rebuilds (and builds of other checkouts of the tree) short.
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -f build/CMakeCache.txt ]; then
  # Line tables only: backtraces keep their files and lines, and a cold build on a small machine
  # takes a quarter less time than with full debug information.
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "${launcher[@]}" "$@"
fi
cmake --build build -j "$JOBS"

#!/usr/bin/env bash
# Configures and builds everything into build/ (the program is build/sorvi).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
launcher=()
# A compiler cache keeps rebuilds (and builds of other checkouts of the tree) short.
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
generator=()
# Ninja schedules every target's compiles and links as one graph (make builds the goals of one
# call one after another) and checks an up-to-date tree in a fraction of a second.
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f build/CMakeCache.txt ]; then
  # Line tables only: backtraces keep their files and lines, and a cold build on a small machine
  # takes a quarter less time than with full debug information.
  cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "${launcher[@]}" "$@"
fi
cmake --build build -j "$JOBS"

# Sourced by scripts/sanitize.sh and scripts/fuzz.sh: the one instrumented build both use,
# build-asan/ (clang 14, AddressSanitizer + UndefinedBehaviorSanitizer, libFuzzer's coverage in
# the program's own code). The unit tests run from it under the sanitizers and the fuzz targets
# are linked in it, so their shared code compiles once.
INSTRUMENTED_BUILD="$(pwd)/build-asan"

instrumented_configure() {
  [ -f "$INSTRUMENTED_BUILD/CMakeCache.txt" ] && return 0
  local launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Ninja builds the test programs and the fuzz targets as one graph (see scripts/build.sh).
  local generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  # Line tables are all a sanitizer report or a finding's stack needs; full debug info would
  # cost a quarter of the compile time on a small machine. -O1 compiles a fifth faster than -O2
  # and is the level the sanitizers and the fuzzer are made for.
  # Linked without PIE: the instrumented test program carries millions of relative relocations,
  # and applying them at each start cost half a second of each test's second under the sanitizers.
  cmake -S . -B "$INSTRUMENTED_BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DSORVI_SANITIZE=address,undefined -DSORVI_FUZZ=ON -DSORVI_BUILD_BENCHMARKS=OFF \
    -DCMAKE_EXE_LINKER_FLAGS="-no-pie" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    "${launcher[@]}" >/dev/null
}

# The programs the sanitizer run starts: no front end, no GTK shell, no integration tests.
INSTRUMENTED_TEST_TARGETS=(sorvi_unit_tests sorvi_descriptor_tests sorvi_bindgen)

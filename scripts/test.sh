#!/usr/bin/env bash
# Installs what is missing, builds, starts the test environment and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
. scripts/test-env.sh
trap test_env_down EXIT
test_env_up
cd build
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600

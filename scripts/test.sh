#!/usr/bin/env bash
# Installs what is missing, builds, starts the test environment and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
. scripts/test-env.sh
trap 'set +e; test_env_down' EXIT
test_env_up
# The transducer engine's model hub: a closed loopback port, so no test can reach the real hub.
export REGISTRY_URL=http://127.0.0.1:9 MODEL_REGISTRY_URL=http://127.0.0.1:9
set +e
(cd build && ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600) | tee build/ctest.log
rc=${PIPESTATUS[0]}
set -e
# ctest prints timing lines after its verdict; repeat the verdict so it closes the run.
grep -E '^[0-9]+% tests passed' build/ctest.log | tail -n 1 || true
exit "$rc"

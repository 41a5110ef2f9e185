#!/usr/bin/env bash
# Type-checks the generated binding module strictly and runs its node tests against a fake bridge.
# Skips (77) when the front end's TypeScript is not installed (scripts/setup.sh installs it).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tsc="$root/frontend/node_modules/typescript/bin/tsc"
if [ ! -x "$tsc" ] || ! command -v node >/dev/null; then
  echo "TypeScript or node missing: run scripts/setup.sh" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node "$tsc" --noEmit --strict --target ES2021 --module ES2022 --lib ES2021,DOM "$root/frontend/src/bindings.ts"
node "$tsc" --strict --target ES2021 --module ES2022 --lib ES2021,DOM --outDir "$work" "$root/frontend/src/bindings.ts"
BINDINGS_JS="$work/bindings.js" node --test "$root/tests/frontend/bindings.test.mjs"

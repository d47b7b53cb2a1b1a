#!/usr/bin/env bash
# The web client's engine and screens under Node: type check, then Vitest. The crypto module's
# own suite runs separately.
set -euo pipefail
cd "$TOVEL_ROOT/apps/web"
npx tsc --noEmit -p .
npx vitest run --exclude 'src/crypto/**'

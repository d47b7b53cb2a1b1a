#!/usr/bin/env bash
# The reference service: type check, then Vitest against real servers on random loopback ports.
set -euo pipefail
cd "$TOVEL_ROOT/apps/service"
npx tsc --noEmit -p .
npx vitest run

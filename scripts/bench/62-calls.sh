#!/usr/bin/env bash
# Calls on loopback in Debian's Chromium: press-to-ring and answer-to-first-frame through the web
# client against the bare media library joining the same LiveKit server, and the encryption
# worker's CPU in a one-to-one video call against the same call without encryption. Like the call
# tests, it runs in a network namespace with only loopback where it can make one.
set -euo pipefail
cd "$TOVEL_ROOT/bench"
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec npx tsx --tsconfig ../apps/web/tsconfig.json calls.ts'
fi
echo "calls bench: cannot make a network namespace here (needs root); running on the host's loopback." >&2
exec npx tsx --tsconfig ../apps/web/tsconfig.json calls.ts

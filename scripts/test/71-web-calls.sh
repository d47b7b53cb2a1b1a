#!/usr/bin/env bash
# Calls in Debian's Chromium with fake camera and microphone, against the reference service and a
# real LiveKit media server: a two-party video call, a declined call, and a participant with a wrong
# call key. Everything runs in a network namespace whose only interface is loopback, so no packet of
# a call can leave the machine.
set -euo pipefail
cd "$TOVEL_ROOT/tests/e2e"
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec npx vitest run web/calls.test.ts'
fi
echo "web calls: cannot make a network namespace here (needs root); running on the host's loopback." >&2
exec npx vitest run web/calls.test.ts

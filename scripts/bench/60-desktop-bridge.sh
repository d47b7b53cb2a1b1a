#!/usr/bin/env bash
# The command bridge against loopback HTTP in the real host's web view.
set -euo pipefail
cd "$TOVEL_ROOT/bench"
xvfb-run -a -s "-screen 0 1280x1024x24" npx tsx desktop-bridge.ts

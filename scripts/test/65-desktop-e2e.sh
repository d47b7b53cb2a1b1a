#!/usr/bin/env bash
# Drives the real desktop host under a virtual display through WebKit's WebDriver.
set -euo pipefail
cd "$TOVEL_ROOT/tests/e2e"
exec xvfb-run -a -s "-screen 0 1280x1024x24" npx vitest run desktop/

#!/usr/bin/env bash
# ./tovel screenshots: the README's picture, taken from the real desktop host under a virtual
# display (Xvfb) against a fresh development service with the sample people and their conversation.
# usage: screenshots.sh [OUTPUT.png]   (default docs/conversation.png)
set -euo pipefail
out="$(realpath -m "${1:-$TOVEL_ROOT/docs/conversation.png}")"
mkdir -p "$(dirname "$out")"
loader="$TOVEL_ROOT/apps/service/node_modules/tsx/dist/loader.mjs"
cd "$TOVEL_ROOT/tests/e2e"
xvfb-run -a -s "-screen 0 1280x1024x24" node --import "file://$loader" sample/screenshot.ts "$out"

#!/usr/bin/env bash
# The page's CPU for each incoming message with 2,000 messages in the open chat, against a chat of
# 50 in the same run, and the page's heap growth over the arrivals, in Debian's Chromium.
set -euo pipefail
cd "$TOVEL_ROOT/bench"
npx tsx --tsconfig ../apps/web/tsconfig.json incoming.ts

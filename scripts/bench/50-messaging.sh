#!/usr/bin/env bash
# Messaging against the reference service with real encryption engines: catch-up of 1,000 queued
# messages, send latency p50/p99 over 200 sends, and a 2,000-chat list opening from the cache.
set -euo pipefail
cd "$TOVEL_ROOT/bench"
npx tsx messaging.ts

#!/usr/bin/env bash
# Messages posted and fanned out to 50 sockets per second, and post latency, against a bare
# HTTP + Socket.IO relay measured in the same run.
set -euo pipefail
cd "$TOVEL_ROOT"
node --import "file://$TOVEL_ROOT/apps/service/node_modules/tsx/dist/loader.mjs" bench/service-fanout.ts "$@"

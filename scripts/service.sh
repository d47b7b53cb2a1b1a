#!/usr/bin/env bash
# Starts the reference service: ./tovel service [--port PORT] [--data FILE] [--outbox DIR] [--dev-codes]
# Defaults: 127.0.0.1:8787, data and outbox under build/service/. Runs in the foreground; the process
# is node itself, so a caller can stop it by its pid.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
service="$root/apps/service"
loader="$service/node_modules/tsx/dist/loader.mjs"
if [ ! -f "$loader" ] || [ ! -d "$service/node_modules/better-sqlite3/build" ]; then
  echo "tovel service: the service's dependencies are not installed. Run ./tovel setup first." >&2
  exit 1
fi
exec node --enable-source-maps --import "file://$loader" "$service/src/main.ts" "$@"

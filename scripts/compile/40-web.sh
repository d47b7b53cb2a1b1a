#!/usr/bin/env bash
# Builds the web client into apps/web/dist, which the desktop host embeds and the service serves.
# Skipped when no source changed since the last build.
set -euo pipefail
cd "$TOVEL_ROOT/apps/web"
stamp=dist/.tovel-build-stamp
if [ -f "$stamp" ] && [ -z "$(find src public index.html vite.config.ts vite.worker.config.ts tsconfig.json package-lock.json -newer "$stamp" -print -quit 2>/dev/null)" ]; then
  exit 0
fi
npx tsc --noEmit -p .
npx vite build --logLevel warn
npx vite build --config vite.worker.config.ts --logLevel warn
touch "$stamp"

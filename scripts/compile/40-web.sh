#!/usr/bin/env bash
# Builds the web client into apps/web/dist, which the desktop host embeds and the service serves.
# Skipped when no source changed since the last build.
set -euo pipefail
# The operator recovery key the build trusts: TOVEL_OPERATOR_FINGERPRINT when set, else the
# development key of this checkout (scripts/operator-key.sh).
export TOVEL_OPERATOR_FINGERPRINT="${TOVEL_OPERATOR_FINGERPRINT:-$(bash "$TOVEL_ROOT/scripts/operator-key.sh")}"
cd "$TOVEL_ROOT/apps/web"
stamp=dist/.tovel-build-stamp
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$TOVEL_OPERATOR_FINGERPRINT" ] &&
   [ -z "$(find src public index.html vite.config.ts vite.worker.config.ts tsconfig.json package-lock.json -newer "$stamp" -print -quit 2>/dev/null)" ]; then
  exit 0
fi
npx tsc --noEmit -p .
npx vite build --logLevel warn
npx vite build --config vite.worker.config.ts --logLevel warn
echo "$TOVEL_OPERATOR_FINGERPRINT" > "$stamp"

#!/usr/bin/env bash
# The sample people of a development service's data folder (tests/e2e/sample/cli.ts): the seed
# file for the service's --seed, the conversation written through real clients in Chromium, and how
# to sign in. usage: sample-people.sh accounts|converse|help|chat DIR [SERVICE_URL]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
loader="$root/apps/service/node_modules/tsx/dist/loader.mjs"
if [ ! -f "$loader" ] || [ ! -d "$root/tests/e2e/node_modules/playwright-core" ]; then
  echo "sample people: the npm dependencies are not installed. Run ./tovel setup first." >&2
  exit 1
fi
exec node --import "file://$loader" "$root/tests/e2e/sample/cli.ts" "$@"

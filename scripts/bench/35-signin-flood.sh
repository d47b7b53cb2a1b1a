#!/usr/bin/env bash
# A genuine sign-in while one client network floods the service with sign-in attempts, against the
# same sign-in without the flood, measured in the same run.
set -euo pipefail
cd "$TOVEL_ROOT"
node --import "file://$TOVEL_ROOT/apps/service/node_modules/tsx/dist/loader.mjs" bench/signin-flood.ts "$@"

#!/usr/bin/env bash
# The encryption engine under Node: several users with several devices each against the reference
# service on loopback (started by the tests as its own process with its own SQLite file), and the
# engine's rules with an in-memory store and a fake driver; and the key backup's engine (history on
# new devices, the PIN and recovery codes, approval, safety numbers) against the service.
set -euo pipefail
cd "$TOVEL_ROOT/apps/web"
npx vitest run src/crypto/engine src/backup/engine

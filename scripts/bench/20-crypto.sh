#!/usr/bin/env bash
# Megolm and Olm speed of the crypto core's WebAssembly build against libolm's WebAssembly build,
# in one Node process; prints the ratios.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root/apps/web"
npx vitest run --config ../../bench/crypto.vitest.config.mjs 2>&1 | sed -n '/tovel_crypto (WebAssembly)/,/^$/p;/Test Files/p;/FAIL/p'

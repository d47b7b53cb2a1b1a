#!/usr/bin/env bash
# Megolm and Olm speed of the crypto core's WebAssembly module against libolm's WebAssembly build,
# in one Node process; prints the ratios with their goals, and where the time of one Megolm
# encryption goes, step by step, in both builds of the module (with and without SIMD). The step
# timers live in benchmark builds of the module, made here and never shipped.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bench_dir="$root/build/crypto-wasm/bench"
bash "$root/crypto/wasm/build.sh" "$root/build/crypto-wasm" "$root/apps/web/src/crypto/generated" "$bench_dir"
cd "$root/apps/web"
TOVEL_CRYPTO_BENCH_DIR="$bench_dir" npx vitest run --config ../../bench/crypto.vitest.config.mjs 2>&1 |
  sed -n '/tovel_crypto (WebAssembly)/,/^$/p;/Test Files/p;/FAIL/p'

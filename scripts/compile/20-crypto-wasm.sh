#!/usr/bin/env bash
# Builds the crypto core to WebAssembly for the web client (apps/web/src/crypto/generated/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
exec bash "$root/crypto/wasm/build.sh" "$root/build/crypto-wasm" "$root/apps/web/src/crypto/generated"

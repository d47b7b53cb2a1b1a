#!/usr/bin/env bash
# The key backup: restoring 10,000 session keys on a new device through the engine and the
# reference service against raw AES-GCM decryption of the same rows; and the PIN's client time
# (OPRF and scrypt) in both WebAssembly builds against the same work natively. Prints the ratios.
set -euo pipefail
cd "$TOVEL_ROOT"
release="$TOVEL_ROOT/build/crypto-release"
if [ ! -f "$release/build.ninja" ]; then
  cmake -S crypto -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVEL_CRYPTO_TESTS=OFF >/dev/null
fi
cmake --build "$release" >/dev/null
g++ -O2 -std=c++20 -I crypto/include bench/pin-native.cpp "$release/libtovel_crypto.a" -lsodium -lbearssl -o "$release/pin-native"
native="$("$release/pin-native")"
cd bench
TOVEL_PIN_NATIVE_MS="$native" npx tsx pin.ts
npx tsx backup-restore.ts

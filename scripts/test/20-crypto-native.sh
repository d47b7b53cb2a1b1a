#!/usr/bin/env bash
# The crypto core's native tests under AddressSanitizer and UndefinedBehaviorSanitizer: RFC
# vectors, behaviour, and differential tests against Debian's libolm.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/crypto-native"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root/crypto" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVEL_CRYPTO_SANITIZE=ON >/dev/null
fi
cmake --build "$build"
cd "$build"
ctest -j "$(nproc)" --output-on-failure

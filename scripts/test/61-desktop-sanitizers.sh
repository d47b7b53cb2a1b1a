#!/usr/bin/env bash
# The same unit tests once more, built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
build="$TOVEL_ROOT/build/desktop-sanitize"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$TOVEL_ROOT/desktop" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTOVEL_APP=OFF -DTOVEL_SANITIZE=ON >/dev/null
fi
cmake --build "$build" -- -j"$(nproc)"
cd "$build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure --timeout 300 -j"$(nproc)"

#!/usr/bin/env bash
# Configures and builds the desktop host (and its unit tests) with CMake and Ninja.
set -euo pipefail
build="$TOVEL_ROOT/build/desktop"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$TOVEL_ROOT/desktop" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    ${TOVEL_SERVER_ORIGIN:+-DTOVEL_SERVER_ORIGIN="$TOVEL_SERVER_ORIGIN"} >/dev/null
fi
cmake --build "$build" -- -j"$(nproc)"

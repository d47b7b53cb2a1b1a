#!/usr/bin/env bash
# Configures and builds the desktop host (and its unit tests) with CMake and Ninja. This is the
# build for development and tests: TOVEL_DEVELOPMENT (the service origin from the environment,
# plain http to loopback) and TOVEL_TEST_HOOKS (--automation and the test-only commands, which the
# end-to-end tests and benchmarks drive the host with). A release build leaves both off.
set -euo pipefail
build="$TOVEL_ROOT/build/desktop"
if [ ! -f "$build/build.ninja" ] || ! grep -qx 'TOVEL_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S "$TOVEL_ROOT/desktop" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOVEL_DEVELOPMENT=ON -DTOVEL_TEST_HOOKS=ON \
    ${TOVEL_SERVER_ORIGIN:+-DTOVEL_SERVER_ORIGIN="$TOVEL_SERVER_ORIGIN"} >/dev/null
fi
cmake --build "$build" -- -j"$(nproc)"

#!/usr/bin/env bash
# The desktop host's unit tests (GoogleTest under CTest), no display needed.
set -euo pipefail
cd "$TOVEL_ROOT/build/desktop"
ctest --output-on-failure --timeout 120 -j"$(nproc)"

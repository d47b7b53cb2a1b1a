#!/usr/bin/env bash
# The web client's crypto module over the WebAssembly build, under Node: behaviour, and
# differential runs against libolm's WebAssembly build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root/apps/web"
# Only this module's files: the engine under src/crypto/engine has its own suite.
npx vitest run src/crypto/module

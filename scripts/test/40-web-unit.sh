set -euo pipefail
cd "$TOVEL_ROOT/apps/web"
npx tsc --noEmit -p .
# The import rules between engines, screens, storage and the host bridge (eslint.config.js).
npx eslint src
# The benchmarks import the client's modules directly; type-checking them here catches a moved or
# renamed module long before someone runs the benchmark.
(cd "$TOVEL_ROOT/bench" && npx tsc -p .)
npx vitest run --exclude 'src/crypto/**'

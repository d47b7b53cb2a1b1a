set -euo pipefail
cd "$TOVEL_ROOT/apps/web"
npx tsc --noEmit -p .
# The import rules between engines, screens, storage and the host bridge (eslint.config.js).
npx eslint src
npx vitest run --exclude 'src/crypto/**' --exclude 'src/backup/engine/**'

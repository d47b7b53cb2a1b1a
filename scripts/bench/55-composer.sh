#!/usr/bin/env bash
# The message body renderer and the rich composer: a 2,000-message timeline of mixed markup against
# plain paragraphs, and keystroke-to-screen latency with a 20,000-character draft against a textarea.
set -euo pipefail
cd "$TOVEL_ROOT/bench"
NODE_ENV=production npx tsx --tsconfig ../apps/web/tsconfig.json composer.ts

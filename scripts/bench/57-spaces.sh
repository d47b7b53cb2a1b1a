#!/usr/bin/env bash
# A space of 200 channels and 2,000 members against 200 direct chats in the same run: the service's
# answer to the space listing and to the owner's chat list against a plain chat list, and in
# Debian's Chromium the rail and space view opening from the cache against the plain chat list.
set -euo pipefail
cd "$TOVEL_ROOT/bench"
npx tsx --tsconfig ../apps/web/tsconfig.json spaces.ts

#!/usr/bin/env bash
# Attachment upload and download through the client's whole path against the reference service,
# each against raw AES-256-GCM on the same bytes in the same run.
set -euo pipefail
cd "$TOVEL_ROOT/bench"
npx tsx media-transfer.ts

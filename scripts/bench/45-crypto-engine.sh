#!/usr/bin/env bash
# Decrypting 1,000 queued envelopes from 20 senders through the whole encryption engine, against raw
# Megolm decryption of the same messages in the same run; prints the ratio.
set -euo pipefail
cd "$TOVEL_ROOT/bench"
npx tsx crypto-engine.ts

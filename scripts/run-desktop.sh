#!/usr/bin/env bash
# The apps of ./tovel run on the display it found or made: the desktop host in the foreground and,
# when TOVEL_RUN_BROWSER_URL is set, Debian's Chromium on that address with the profile in
# TOVEL_RUN_BROWSER_PROFILE beside it. The browser is closed when the host ends.
set -euo pipefail
host="${TOVEL_HOST_BINARY:-$TOVEL_ROOT/build/desktop/tovel}"
browser=""
if [ -n "${TOVEL_RUN_BROWSER_URL:-}" ]; then
  flags=(--user-data-dir="$TOVEL_RUN_BROWSER_PROFILE" --no-first-run --password-store=basic --new-window)
  # Chromium refuses to start as root without turning its sandbox off.
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  chromium "${flags[@]}" "$TOVEL_RUN_BROWSER_URL" >/dev/null 2>&1 &
  browser=$!
fi
status=0
"$host" "$@" || status=$?
[ -n "$browser" ] && kill "$browser" 2>/dev/null
exit $status

#!/usr/bin/env bash
# ./tovel run: starts the reference service on loopback and the desktop app against it. Without a
# display the app runs on a virtual one (Xvfb), inside its own session bus. Stopping this script
# (Ctrl-C) stops both.
set -euo pipefail
port="${TOVEL_SERVICE_PORT:-8787}"
origin="http://127.0.0.1:$port"
host="$TOVEL_ROOT/build/desktop/tovel"

# The media server of calls, on loopback. Its key pair is a setting; without one, this run makes a
# fresh random pair that only this service and this media server know.
media_port="${TOVEL_LIVEKIT_PORT:-7880}"
export TOVEL_LIVEKIT_PORT="$media_port"
export TOVEL_LIVEKIT_API_KEY="${TOVEL_LIVEKIT_API_KEY:-tovel}"
export TOVEL_LIVEKIT_API_SECRET="${TOVEL_LIVEKIT_API_SECRET:-$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')}"
"$TOVEL_ROOT/scripts/media-server.sh" &
media=$!

bash "$TOVEL_ROOT/scripts/operator-key.sh" >/dev/null
"$TOVEL_ROOT/scripts/service.sh" --port "$port" --media-url "ws://127.0.0.1:$media_port" \
  --operator-key "$TOVEL_ROOT/build/operator/operator.pem" --support-token-file "$TOVEL_ROOT/build/operator/support-token" &
service=$!
trap 'kill "$service" "$media" 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 1 100); do
  curl -fsS "$origin/api/health" >/dev/null 2>&1 && break
  kill -0 "$service" 2>/dev/null || { echo "The Tovel service did not start." >&2; exit 1; }
  sleep 0.1
done
echo "Tovel service: $origin"

# A development build of the host takes its service origin from here.
export TOVEL_SERVER_ORIGIN="$origin"
if [ -n "${DISPLAY:-}" ]; then
  "$host" "$@"
else
  echo "No display found: Tovel runs on a virtual display (Xvfb)."
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$host" "$@"
fi

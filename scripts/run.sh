#!/usr/bin/env bash
# ./tovel run [--browser] [HOST OPTIONS]: starts a development reference service on loopback and
# the desktop app against it. Without a display the app runs on a virtual one (Xvfb), inside its
# own session bus. Stopping this script (Ctrl-C) stops everything it started.
#
# This is a development service: it prints every mail and text message it sends (sign-in codes
# included) to this terminal, and on the first start with a data folder it makes two sample people
# and writes a short conversation between them through real clients. `--browser` also opens the
# second person in Chromium. None of this happens in `./tovel service` or in a release build.
set -euo pipefail
port="${TOVEL_SERVICE_PORT:-8787}"
origin="http://127.0.0.1:$port"
data_dir="${TOVEL_SERVICE_DATA_DIR:-$TOVEL_ROOT/build/service}"

open_browser=0
host_args=()
for arg in "$@"; do
  if [ "$arg" = "--browser" ]; then open_browser=1; else host_args+=("$arg"); fi
done

sample() { bash "$TOVEL_ROOT/scripts/sample-people.sh" "$@"; }
# A data folder without its sample people gets a seed file: the service makes the accounts at start.
# Without them (a step that failed says why) the service and the app still start.
seed_file="$(sample accounts "$data_dir")" || seed_file=""
seed_args=()
[ -n "$seed_file" ] && seed_args=(--seed "$seed_file")

# The media server of calls, on loopback. Its key pair is a setting; without one, this run makes a
# fresh random pair that only this service and this media server know.
media_port="${TOVEL_LIVEKIT_PORT:-7880}"
export TOVEL_LIVEKIT_PORT="$media_port"
export TOVEL_LIVEKIT_API_KEY="${TOVEL_LIVEKIT_API_KEY:-tovel}"
export TOVEL_LIVEKIT_API_SECRET="${TOVEL_LIVEKIT_API_SECRET:-$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')}"
"$TOVEL_ROOT/scripts/media-server.sh" &
media=$!

bash "$TOVEL_ROOT/scripts/operator-key.sh" >/dev/null
"$TOVEL_ROOT/scripts/service.sh" --port "$port" --data "$data_dir/tovel.sqlite3" --outbox "$data_dir/outbox" \
  --print-outbox "${seed_args[@]}" --media-url "ws://127.0.0.1:$media_port" \
  --operator-key "$TOVEL_ROOT/build/operator/operator.pem" --support-token-file "$TOVEL_ROOT/build/operator/support-token" &
service=$!
trap 'kill "$service" "$media" 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 1 100); do
  curl -fsS "$origin/api/health" >/dev/null 2>&1 && break
  kill -0 "$service" 2>/dev/null || { echo "The Tovel service did not start." >&2; exit 1; }
  sleep 0.1
done
echo "Tovel service: $origin"

if [ -n "$seed_file" ]; then
  # A failure here leaves the service and the app usable; the next start tries again.
  sample converse "$data_dir" "$origin" || true
else
  sample help "$data_dir"
fi

if [ "$open_browser" = 1 ]; then
  mapfile -t chat < <(sample chat "$data_dir")
  if [ ${#chat[@]} -eq 2 ]; then
    export TOVEL_RUN_BROWSER_URL="$origin/chats/${chat[0]}" TOVEL_RUN_BROWSER_PROFILE="${chat[1]}"
    echo "Opening the second sample person in Chromium."
  else
    echo "This data folder has no sample people to open in Chromium." >&2
  fi
fi

# A development build of the host takes its service origin from here.
export TOVEL_SERVER_ORIGIN="$origin"
if [ -n "${DISPLAY:-}" ]; then
  "$TOVEL_ROOT/scripts/run-desktop.sh" "${host_args[@]}"
else
  echo "No display found: Tovel runs on a virtual display (Xvfb)."
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$TOVEL_ROOT/scripts/run-desktop.sh" "${host_args[@]}"
fi

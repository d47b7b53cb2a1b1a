#!/usr/bin/env bash
# Starts the LiveKit media server of calls on loopback, in the foreground (the process becomes the
# server, so a caller stops it by its pid). Everything stays on 127.0.0.1: the server binds and
# announces only that address, asks no STUN server for an outside address and offers no TURN relay.
#
# Settings (environment):
#   TOVEL_LIVEKIT_API_KEY, TOVEL_LIVEKIT_API_SECRET   the key pair the service signs grants with (required;
#                                                      the secret needs at least 32 characters)
#   TOVEL_LIVEKIT_PORT      signalling port (default 7880); RTC media uses UDP on the port after the next
#   TOVEL_LIVEKIT_DIR       folder for the generated configuration (default: a new private temp folder)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/livekit/livekit-server"
[ -x "$bin" ] || { echo "media server: $bin is missing. Run ./tovel build first." >&2; exit 1; }
key="${TOVEL_LIVEKIT_API_KEY:-}"
secret="${TOVEL_LIVEKIT_API_SECRET:-}"
if [ -z "$key" ] || [ ${#secret} -lt 32 ]; then
  echo "media server: set TOVEL_LIVEKIT_API_KEY and TOVEL_LIVEKIT_API_SECRET (at least 32 characters)." >&2
  exit 2
fi
case "$key$secret" in *[!A-Za-z0-9_.-]*) echo "media server: the key and secret may hold only letters, digits, '_', '.' and '-'." >&2; exit 2 ;; esac
port="${TOVEL_LIVEKIT_PORT:-7880}"
dir="${TOVEL_LIVEKIT_DIR:-$(mktemp -d -t tovel-livekit-XXXXXX)}"
umask 077
mkdir -p "$dir"
config="$dir/livekit.yaml"
cat > "$config" <<YAML
port: $port
bind_addresses: ["127.0.0.1"]
rtc:
  # ICE over TCP would listen on every address whatever bind_addresses says, so only UDP is used.
  tcp_port: 0
  udp_port: $((port + 2))
  use_external_ip: false
  node_ip: 127.0.0.1
  enable_loopback_candidate: true
  use_mdns: false
  interfaces: {includes: [lo]}
  ips: {includes: [127.0.0.1/32]}
keys:
  $key: $secret
logging:
  level: warn
YAML
exec "$bin" --config "$config" --bind 127.0.0.1

#!/usr/bin/env bash
# Builds the LiveKit media server that calls run through, from the Go module proxy, into
# build/livekit/livekit-server. The build takes a while on a small machine, so it runs only when
# the binary of the wanted version is missing. Nothing of it is committed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# Newer releases point their go.mod at forks of some modules that the module proxy does not serve.
version="v1.11.0"
out="$root/build/livekit"
bin="$out/livekit-server"
if [ -x "$bin" ] && [ "$(cat "$out/version" 2>/dev/null)" = "$version" ]; then
  exit 0
fi
go_tool="$(command -v go || true)"
[ -n "$go_tool" ] || { [ -x /usr/local/go/bin/go ] && go_tool=/usr/local/go/bin/go; }
if [ -z "$go_tool" ]; then
  echo "media server: Go is needed to build the LiveKit server, and no go command was found." >&2
  exit 1
fi
mkdir -p "$out/gobin"
echo "media server: building livekit-server $version (a few minutes the first time)" >&2
GOBIN="$out/gobin" GOFLAGS=-buildvcs=false "$go_tool" install "github.com/livekit/livekit-server/cmd/server@$version"
mv "$out/gobin/server" "$bin"
rmdir "$out/gobin" 2>/dev/null || true
echo "$version" > "$out/version"

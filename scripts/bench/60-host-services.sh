#!/usr/bin/env bash
# The host's native services: first inside one process with a stand-in for the page (the
# services' own cost), then in the real host with its page (what the user gets, bridge included).
set -euo pipefail
build="$TOVEL_ROOT/build/desktop"
out="$TOVEL_ROOT/build/bench"
mkdir -p "$out"
if [ ! -x "$out/host-services-native" ] || [ "$TOVEL_ROOT/bench/host-services-native.cpp" -nt "$out/host-services-native" ] \
    || [ "$build/libtovel_host_lib.a" -nt "$out/host-services-native" ]; then
  g++ -std=c++20 -O2 -DBOOST_ASIO_NO_DEPRECATED -I"$TOVEL_ROOT/desktop/src" -I"$build/generated" \
    "$TOVEL_ROOT/bench/host-services-native.cpp" "$build/libtovel_host_lib.a" \
    $(pkg-config --libs libcurl libbrotlidec libbrotlienc) -lboost_url -lcrypto -lpthread \
    -o "$out/host-services-native"
fi
echo "-- inside one process --"
"$out/host-services-native"
echo "-- in the real host, through its page --"
cd "$TOVEL_ROOT/bench"
xvfb-run -a -s "-screen 0 1280x1024x24" npx tsx host-services.ts

#!/usr/bin/env bash
# Builds every libFuzzer target of the host with clang and runs each one briefly on fresh input.
set -euo pipefail
build="$TOVEL_ROOT/build/desktop-fuzz"
seconds="${TOVEL_FUZZ_SECONDS:-10}"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$TOVEL_ROOT/desktop" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVEL_APP=OFF -DBUILD_TESTING=OFF -DTOVEL_FUZZ=ON >/dev/null
fi
cmake --build "$build" -- -j"$(nproc)"
status=0
for target in "$build"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds="$TOVEL_ROOT/desktop/fuzz/seeds/${name#fuzz_}"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "${args[@]}" >"$build/$name.log" 2>&1; then
    echo "$name: $(grep -Eo 'Done [0-9]+ runs' "$build/$name.log" | tail -1), no crash"
  else
    echo "$name: FAILED"; tail -40 "$build/$name.log"; status=1
  fi
done
exit $status

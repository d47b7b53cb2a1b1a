#!/usr/bin/env bash
# Short libFuzzer runs of every decoder of the crypto core (messages, keys, pickles), built with
# clang under AddressSanitizer and UndefinedBehaviorSanitizer. Any crash fails the suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/crypto-fuzz"
seconds="${TOVEL_FUZZ_SECONDS:-8}"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root/crypto" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOVEL_CRYPTO_FUZZ=ON >/dev/null
fi
cmake --build "$build"
passed=0 failed=0
for target in olm_pre_key olm_message megolm_message session_key exported_key pickle; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus" "$build/artifacts"
  log="$build/fuzz_$target.log"
  if "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$corpus" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz_$target: ${runs:-?} inputs in ${seconds} s, no failure"
    passed=$((passed + 1))
  else
    echo "fuzz_$target FAILED; the end of its log ($log):"
    tail -40 "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzz targets: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

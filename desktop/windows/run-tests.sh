#!/usr/bin/env bash
# Runs the host's unit tests under Wine one test suite at a time, on the display the caller set up.
# Under Wine, MinGW-w64's thread library now and then never returns from joining a thread that has
# already ended: the join waits on the library's own lock with no thread left to release it. Such a
# run is not a failing test, so a suite whose run hangs is stopped after a minute and run again, at
# most twice more; a suite that fails, or hangs three times, fails the run.
# usage: run-tests.sh TEST_EXE EXCLUDED_PATTERNS
set -uo pipefail
exe="$1"
excluded="$2"
status=0
# A suite's line is its name and a full stop; its tests follow indented.
suites=$(wine "$exe" --gtest_list_tests --gtest_filter="-$excluded" | tr -d '\r' | grep -E '^[A-Za-z_][A-Za-z0-9_/]*\.' | sed 's/\..*$//')
[ -n "$suites" ] || { echo "no test suites found in $exe" >&2; exit 1; }
count=0
for suite in $suites; do
  count=$((count + 1))
  for attempt in 1 2 3; do
    rc=0
    timeout -k 5 60 wine "$exe" --gtest_brief=1 --gtest_filter="$suite.*-$excluded" || rc=$?
    [ "$rc" = 124 ] || [ "$rc" = 137 ] || break
    echo "$suite: the run hung (attempt $attempt of 3)" >&2
  done
  if [ "$rc" != 0 ]; then
    echo "$suite: FAILED (exit $rc)"
    status=1
  fi
done
echo "$count test suites run under Wine"
exit $status

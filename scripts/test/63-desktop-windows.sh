#!/usr/bin/env bash
# The desktop host's toolkit-free core, its unit tests and the win32 backend, cross-built for
# 64-bit Windows with MinGW-w64 and run under Wine on a virtual display. The libraries built from
# Debian's sources (build/windows-deps), the build itself (build/desktop-windows) and the Wine
# prefix (build/wine-prefix) are kept, so a run after a small change only rebuilds what changed.
set -euo pipefail
root="$TOVEL_ROOT"
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "skipped: the MinGW-w64 compiler (g++-mingw-w64-x86-64-posix) could not be installed"; exit 0
fi
if ! command -v wine >/dev/null || ! command -v xvfb-run >/dev/null; then
  echo "skipped: Wine or Xvfb could not be installed"; exit 0
fi
# Two jobs at most: the cross build shares the machine with everything else.
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))

bash "$root/desktop/windows/build-deps.sh" "$root/build/windows-deps"

build="$root/build/desktop-windows"
if [ ! -f "$build/build.ninja" ] || ! grep -q '^TOVEL_WINDOWS_PREFIX:PATH=' "$build/CMakeCache.txt"; then
  # -O1: the tests run under Wine, where compile time weighs more than speed.
  cmake -S "$root/desktop" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/desktop/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1 -DTOVEL_APP=OFF -DTOVEL_DEVELOPMENT=ON \
    -DTOVEL_WINDOWS_PREFIX="$root/build/windows-deps/prefix" >/dev/null
fi
cmake --build "$build" --target tovel_host_tests -- -j"$jobs"

# A Wine prefix of the build's own: the tests write to its registry and credential store, never
# to a user's. Mono and Gecko are not wanted (nothing here uses .NET or the HTML engine).
export WINEPREFIX="$root/build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix" >&2
  xvfb-run -a wineboot -i >/dev/null 2>&1
  wineserver -w
fi
cd "$build"
# Left out for now: the suites that build a whole Host. Under Wine its teardown (the runtime's
# join) sometimes never returns, which is not understood yet (desktop/README.md, Windows).
hangs="SaveTest.*:SpoolTest.*:SpoolWithoutDataFolder.*:HostTest.*:FetchTest.*:FetchTimeout.*:FetchInARelease.*"
hangs="$hangs:MediaTest.*:SecretCommands.*"
status=0
timeout 600 xvfb-run -a wine ./tovel_host_tests.exe --gtest_brief=1 --gtest_filter="-$hangs" || status=$?
wineserver -k 2>/dev/null || true
exit $status

#!/usr/bin/env bash
# The desktop host cross-built for 64-bit Windows with MinGW-w64 and run under Wine on a virtual
# display: the toolkit-free core, its unit tests and the win32 backend, and tovel.exe with its
# WebView2 window. The libraries built from Debian's sources and the WebView2 loader package
# (build/windows-deps), the build itself (build/desktop-windows) and the Wine prefix
# (build/wine-prefix) are kept, so a run after a small change only rebuilds what changed.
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
# tovel.exe needs the WebView2 loader and its interface definitions, which come from their crates.io
# package through cargo, and the Linux build's embed_assets, since a cross build cannot run the
# program it makes to embed the web client.
embed="$root/build/desktop/embed_assets"
webview2="$root/build/windows-deps/webview2"
app=ON
if ! command -v cargo >/dev/null; then
  echo "skipped: tovel.exe, because cargo (which fetches the WebView2 loader package) is not installed"; app=OFF
elif [ ! -x "$embed" ]; then
  echo "build/desktop/embed_assets is missing: run ./tovel build first" >&2; exit 1
else
  bash "$root/desktop/windows/fetch-webview2.sh" "$root/build/windows-deps"
  bash "$root/desktop/windows/check-webview2-api.sh" "$root/desktop/src/platform/win32/app/webview2_api.hpp" \
    "$webview2/bindings.rs"
fi

build="$root/build/desktop-windows"
if [ ! -f "$build/build.ninja" ] || ! grep -q "^TOVEL_APP:BOOL=$app\$" "$build/CMakeCache.txt"; then
  # -O1: the tests run under Wine, where compile time weighs more than speed.
  cmake -S "$root/desktop" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/desktop/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1 -DTOVEL_APP=$app -DTOVEL_DEVELOPMENT=ON \
    -DTOVEL_WINDOWS_PREFIX="$root/build/windows-deps/prefix" -DTOVEL_WEBVIEW2_DIR="$webview2" \
    -DTOVEL_EMBED_ASSETS="$embed" >/dev/null
fi
targets="tovel_host_tests"
[ "$app" = ON ] && targets="$targets tovel message_box"
cmake --build "$build" --target $targets -- -j"$jobs"

# A Wine prefix of the build's own: the tests write to its registry and credential store, never
# to a user's. Mono and Gecko are not wanted (nothing here uses .NET or the HTML engine).
export WINEPREFIX="$root/build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix" >&2
  xvfb-run -a wineboot -i >/dev/null 2>&1
  wineserver -w
fi
cd "$build"
# Left out for now: the suites that build a whole Host. Under Wine a thread join sometimes never
# returns (inside MinGW-w64's thread library, desktop/README.md), and a Host's teardown joins so
# many that these suites hang on nearly every run.
hangs="SaveTest.*:SpoolTest.*:SpoolWithoutDataFolder.*:HostTest.*:FetchTest.*:FetchTimeout.*:FetchInARelease.*"
hangs="$hangs:MediaTest.*:SecretCommands.*"
status=0
timeout 1200 xvfb-run -a bash "$root/desktop/windows/run-tests.sh" ./tovel_host_tests.exe "$hangs" || status=$?
wineserver -k 2>/dev/null || true

if [ "$app" = ON ]; then
  # tovel.exe where no WebView2 runtime is installed (Wine has none): the user reads the sentence
  # that says what to install in a message box, and the program ends once it is answered. A fresh
  # data folder keeps the run apart from any other.
  expected="Tovel needs the Microsoft Edge WebView2 Runtime; install it from Microsoft and start Tovel again."
  export TOVEL_DATA_DIR="$(winepath -w "$build/app-data" 2>/dev/null || echo 'C:\\tovel-test-data')"
  # winepath starts a Wine session outside the virtual display; were it still running, the app
  # would join it and find no display to show its box on. Wait until it has ended.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$build/app-data" "$build/tovel.err" "$build/box.txt" "$build/statuses.txt"
  app_status=0
  timeout 180 xvfb-run -a bash -c '
    wine ./tovel.exe 2>tovel.err & app=$!
    # The box is looked for once the program has said its sentence: a search started while Wine
    # is still bringing up its first processes may never see the box.
    for _ in $(seq 1 240); do grep -q Tovel tovel.err 2>/dev/null && break; sleep 0.5; done
    box=0; wine ./message_box.exe Tovel 90 >box.txt || box=$?
    app_exit=0; wait $app || app_exit=$?
    echo "$box $app_exit" >statuses.txt' || app_status=$?
  wineserver -k 2>/dev/null || true
  read -r box app_exit < statuses.txt 2>/dev/null || { box=none; app_exit=none; }
  text="$(tr -d '\r' < box.txt 2>/dev/null | head -1)"
  if [ "$app_status" = 0 ] && [ "$box" = 0 ] && [ "$app_exit" = 1 ] && [ "$text" = "$expected" ] &&
     tr -d '\r' < tovel.err | grep -qxF "$expected"; then
    echo "tovel.exe without a WebView2 runtime: passed"
  else
    echo "tovel.exe without a WebView2 runtime: FAILED (run $app_status, box $box, exit $app_exit, text '$text')"
    sed 's/^/  tovel.exe: /' tovel.err 2>/dev/null | head -20
    status=1
  fi
fi
exit $status

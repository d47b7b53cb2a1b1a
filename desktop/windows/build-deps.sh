#!/usr/bin/env bash
# Builds the libraries the Windows host needs and Debian ships no Windows build of, from Debian's
# own source packages (apt-get source, never committed):
#   brotli     the decoder of the embedded web client (and the encoder the unit tests use);
#   curl       libcurl with Schannel, the system's TLS, for the fetch proxy, the media storage
#              client and the update check, the same multi interface the Linux host drives;
#   libsodium  Ed25519 for the update signatures, which the system's CNG does not offer.
# Boost and nlohmann-json are header-only and come from the Linux packages' headers; GoogleTest
# is compiled from the sources libgtest-dev installs. Each library is rebuilt only when its
# Debian version changed.
# usage: build-deps.sh WORK_DIR   (the libraries land in WORK_DIR/prefix)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
desktop="$(dirname "$here")"
root="$(dirname "$desktop")"
mkdir -p "$1"
work="$(cd "$1" && pwd)"
prefix="$work/prefix"
toolchain="$desktop/cmake/mingw-w64-x86_64.cmake"
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$prefix/include" "$prefix/lib" "$work/src"

# The header-only libraries, seen through a folder of their own so that the cross compiler never
# searches the Linux system's /usr/include.
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"

# fetch NAME BINARY: unpacks the Debian source of NAME into $work/src once per version of its
# binary package BINARY. The archive's security pool does not always carry sources; the release's
# own version is the fallback.
fetch() {
  local name="$1" version dir
  version="$(apt-cache policy "$2" 2>/dev/null | sed -n 's/^ *Candidate: //p')"
  [ -n "$version" ] && [ "$version" != "(none)" ] || { echo "Debian has no package $2" >&2; exit 1; }
  dir="$work/src/$name"
  if [ ! -f "$dir/.stamp" ] || [ "$(cat "$dir/.stamp")" != "$version" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    if ! bash "$root/crypto/wasm/fetch-sources.sh" "$dir" "$name" >/dev/null 2>&1; then
      rm -rf "$dir" && mkdir -p "$dir"
      bash "$root/crypto/wasm/fetch-sources.sh" "$dir" "$name/bookworm" >/dev/null
    fi
    echo "$version" > "$dir/.stamp"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d ! -name '.*' | head -1
}

# built NAME SOURCE_DIR: true when the library was built from this source already.
built() { [ -f "$work/$1.done" ] && [ "$(cat "$work/$1.done")" = "$(cat "$(dirname "$2")/.stamp")" ]; }
mark() { cat "$(dirname "$2")/.stamp" > "$work/$1.done"; }

brotli="$(fetch brotli libbrotli-dev)"
if ! built brotli "$brotli"; then
  echo "building brotli for Windows" >&2
  rm -rf "$work/brotli-build"
  cmake -S "$brotli" -B "$work/brotli-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBROTLI_DISABLE_TESTS=ON >/dev/null
  cmake --build "$work/brotli-build" --target brotlicommon-static brotlidec-static brotlienc-static -- -j"$jobs" >/dev/null
  cp "$work/brotli-build"/libbrotli{common,dec,enc}-static.a "$prefix/lib/"
  rm -rf "$prefix/include/brotli" && cp -r "$brotli/c/include/brotli" "$prefix/include/"
  mark brotli "$brotli"
fi

curl="$(fetch curl libcurl4-openssl-dev)"
if ! built curl "$curl"; then
  echo "building libcurl with Schannel for Windows" >&2
  rm -rf "$work/curl-build"
  cmake -S "$curl" -B "$work/curl-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON \
    -DHTTP_ONLY=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_COOKIES=ON -DENABLE_MANUAL=OFF >/dev/null
  cmake --build "$work/curl-build" -- -j"$jobs" >/dev/null
  cmake --install "$work/curl-build" >/dev/null
  mark curl "$curl"
fi

sodium="$(fetch libsodium libsodium-dev)"
if ! built libsodium "$sodium"; then
  # Debian's source has no generated configure script; the library is plain C, so every file is
  # compiled the way the WebAssembly build does it, with the system's random source kept.
  echo "building libsodium for Windows" >&2
  inc="$sodium/src/libsodium/include"
  sed -e 's/@VERSION@/1.0.18/' -e 's/@SODIUM_LIBRARY_VERSION_MAJOR@/10/' \
      -e 's/@SODIUM_LIBRARY_VERSION_MINOR@/3/' -e 's/@SODIUM_LIBRARY_MINIMAL_DEF@//' \
      "$inc/sodium/version.h.in" > "$inc/sodium/version.h"
  objs="$work/sodium-build"
  rm -rf "$objs" && mkdir -p "$objs"
  export SODIUM_CC=x86_64-w64-mingw32-gcc-posix OBJS="$objs" BASE="$sodium/src/libsodium/"
  export SODIUM_CFLAGS="-O2 -fno-strict-aliasing -fno-strict-overflow -I$inc -I$inc/sodium -DSODIUM_STATIC=1
    -DCONFIGURED=1 -DNATIVE_LITTLE_ENDIAN=1 -DHAVE_C_VARARRAYS=1 -DHAVE_INLINE_ASM=1 -DHAVE_ATOMIC_OPS=1
    -D_WIN32_WINNT=0x0601"
  (cd "$sodium/src/libsodium" && find . -name '*.c' | sort) |
    xargs -P "$jobs" -I{} sh -c 'f="{}"; o="$OBJS/$(echo "$f" | sed "s|^\./||; s|/|_|g").o"; $SODIUM_CC $SODIUM_CFLAGS -c "$BASE/$f" -o "$o"'
  rm -f "$prefix/lib/libsodium.a"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libsodium.a" "$objs"/*.o
  rm -rf "$prefix/include/sodium" && cp -r "$inc/sodium" "$inc/sodium.h" "$prefix/include/"
  mark libsodium "$sodium"
fi

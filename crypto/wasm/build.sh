#!/usr/bin/env bash
# Builds the crypto core to WebAssembly with Debian's emscripten: libsodium and BearSSL are
# compiled from their Debian source packages, then linked with our sources into one standalone
# .wasm whose only import is the random source. Output: OUT_DIR/tovel_crypto.wasm plus the loader
# (tovel_crypto.mjs and its type declarations). Each stage is skipped when its inputs are unchanged.
# usage: build.sh WORK_DIR OUT_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
crypto="$(dirname "$here")"
mkdir -p "$1" "$2"
work="$(cd "$1" && pwd)"
out="$(cd "$2" && pwd)"
mkdir -p "$work" "$out"

# Debian's emscripten runs under the machine's Node, which does not search Debian's own Node
# module folder, where emscripten's acorn dependency lives.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
jobs=$(nproc 2>/dev/null || echo 2)

# ---- 1. Sources, through apt ----
src="$work/src"
want="libsodium=$(dpkg-query -W -f='${Version}' libsodium-dev) bearssl=$(dpkg-query -W -f='${Version}' libbearssl-dev)"
if [ "$(cat "$src/.stamp" 2>/dev/null)" != "$want" ]; then
  echo "fetching Debian sources: $want" >&2
  rm -rf "$src"
  bash "$here/fetch-sources.sh" "$src" libsodium bearssl
  echo "$want" > "$src/.stamp"
fi
sodium_dir="$(find "$src" -maxdepth 1 -type d -name 'libsodium-*' | head -1)"
bearssl_dir="$(find "$src" -maxdepth 1 -type d -name 'bearssl-*' | head -1)"
[ -d "$sodium_dir" ] && [ -d "$bearssl_dir" ] || { echo "Debian sources are missing under $src" >&2; exit 1; }

# ---- 2. libsodium (the whole library except its random source, which we supply) ----
libs="$work/lib"
mkdir -p "$libs"
if [ ! -f "$libs/libsodium.a" ] || [ "$src/.stamp" -nt "$libs/libsodium.a" ]; then
  echo "building libsodium for WebAssembly" >&2
  inc="$sodium_dir/src/libsodium/include"
  sed -e 's/@VERSION@/1.0.18/' -e 's/@SODIUM_LIBRARY_VERSION_MAJOR@/10/' \
      -e 's/@SODIUM_LIBRARY_VERSION_MINOR@/3/' -e 's/@SODIUM_LIBRARY_MINIMAL_DEF@//' \
      "$inc/sodium/version.h.in" > "$inc/sodium/version.h"
  objs="$work/obj/sodium"
  rm -rf "$objs"
  mkdir -p "$objs"
  export SODIUM_CFLAGS="-O3 -fvisibility=hidden -fno-strict-aliasing -fno-strict-overflow -I$inc -I$inc/sodium
    -DCONFIGURED=1 -DNATIVE_LITTLE_ENDIAN=1 -DHAVE_ALLOCA=1 -DHAVE_ALLOCA_H=1 -DHAVE_ATOMIC_OPS=1
    -DHAVE_C_VARARRAYS=1 -DHAVE_EXPLICIT_BZERO=1 -DHAVE_GETPID=1 -DHAVE_INLINE_ASM=1 -DHAVE_NANOSLEEP=1
    -DHAVE_POSIX_MEMALIGN=1 -DHAVE_SYS_MMAN_H=1 -D_GNU_SOURCE=1"
  export OBJS="$objs" BASE="$sodium_dir/src/libsodium/"
  (cd "$sodium_dir/src/libsodium" && find . -name '*.c' -not -path './randombytes/*' | sort) |
    xargs -P "$jobs" -I{} sh -c 'f="{}"; o="$OBJS/$(echo "$f" | sed "s|^\./||; s|/|_|g").o"; emcc $SODIUM_CFLAGS -c "$BASE/$f" -o "$o"'
  rm -f "$libs/libsodium.a"
  emar rcs "$libs/libsodium.a" "$objs"/*.o
fi

# ---- 3. BearSSL: the constant-time AES (aes_ct64) in CBC mode ----
if [ ! -f "$libs/libbearssl.a" ] || [ "$src/.stamp" -nt "$libs/libbearssl.a" ]; then
  echo "building BearSSL's aes_ct64 for WebAssembly" >&2
  objs="$work/obj/bearssl"
  rm -rf "$objs"
  mkdir -p "$objs"
  for f in symcipher/aes_ct64.c symcipher/aes_ct64_enc.c symcipher/aes_ct64_dec.c symcipher/aes_ct64_cbcenc.c \
           symcipher/aes_ct64_cbcdec.c codec/dec32le.c codec/enc32le.c; do
    emcc -O3 -I "$bearssl_dir/inc" -I "$bearssl_dir/src" -c "$bearssl_dir/src/$f" -o "$objs/$(basename "$f" .c).o"
  done
  rm -f "$libs/libbearssl.a"
  emar rcs "$libs/libbearssl.a" "$objs"/*.o
fi

# ---- 4. The module ----
sources=("$crypto"/src/*.cpp "$here/c_api.cpp")
wasm="$out/tovel_crypto.wasm"
newest="$(ls -t "${sources[@]}" "$crypto"/src/*.hpp "$crypto"/include/tovel_crypto/*.hpp "$here"/*.c "$here"/*.sh \
  "$libs"/*.a | head -1)"
if [ ! -f "$wasm" ] || [ "$newest" -nt "$wasm" ]; then
  echo "linking tovel_crypto.wasm" >&2
  exports="$(sed -n 's/^EXPORT [^(]*[ *]\(tc_[a-z0-9_]*\)(.*/_\1/p' "$here/c_api.cpp" | paste -sd, -)"
  objs="$work/obj/tovel"
  mkdir -p "$objs"
  inc_sodium="$sodium_dir/src/libsodium/include"
  emcc -O3 -I "$inc_sodium" -c "$here/randombytes_wasm.c" -o "$objs/randombytes_wasm.o"
  printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} sh -c \
    'em++ -O3 -std=c++20 -fno-exceptions -fno-rtti -I "$0/include" -I "$0/src" -I "$1" -I "$2/inc" -c "{}" -o "$3/$(basename "{}" .cpp).o"' \
    "$crypto" "$inc_sodium" "$bearssl_dir" "$objs"
  em++ -O3 -fno-exceptions -fno-rtti --no-entry -sSTANDALONE_WASM=1 -sALLOW_MEMORY_GROWTH=1 \
    -sINITIAL_MEMORY=1MB -sTOTAL_STACK=256KB -sFILESYSTEM=0 -sERROR_ON_UNDEFINED_SYMBOLS=0 -sWARN_ON_UNDEFINED_SYMBOLS=0 \
    -sEXPORTED_FUNCTIONS="$exports" \
    "$objs"/*.o "$libs/libsodium.a" "$libs/libbearssl.a" -o "$wasm.tmp.wasm"
  mv "$wasm.tmp.wasm" "$wasm"
fi

# ---- 5. The loader ----
for f in tovel_crypto.mjs tovel_crypto.d.mts; do
  cmp -s "$here/$f" "$out/$f" || cp "$here/$f" "$out/$f"
done

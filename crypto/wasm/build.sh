#!/usr/bin/env bash
# Builds the crypto core to WebAssembly with Debian's emscripten: libsodium and BearSSL are
# compiled from their Debian source packages, then linked with our sources into one standalone
# .wasm whose only import is the random source. Output: OUT_DIR/tovel_crypto*.wasm plus the loader
# (tovel_crypto.mjs and its type declarations). Each stage is skipped when its inputs are unchanged.
# Two modules come out: tovel_crypto_simd.wasm, built with WebAssembly SIMD, and tovel_crypto.wasm,
# the scalar fallback; the loader picks one. With BENCH_DIR, each is also linked with the step
# timers of bench_api.cpp into BENCH_DIR/<module>_bench.wasm, for the benchmark only (never shipped).
# usage: build.sh WORK_DIR OUT_DIR [BENCH_DIR]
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

# Two builds of everything below: the module that runs wherever WebAssembly SIMD runs (Chromium,
# WebKitGTK with its JIT on a processor with AVX, Node), compiled with -msimd128, and the scalar
# module that the loader falls back to elsewhere. Each has its own libraries and objects.
inc_sodium="$sodium_dir/src/libsodium/include"
sed -e 's/@VERSION@/1.0.18/' -e 's/@SODIUM_LIBRARY_VERSION_MAJOR@/10/' \
    -e 's/@SODIUM_LIBRARY_VERSION_MINOR@/3/' -e 's/@SODIUM_LIBRARY_MINIMAL_DEF@//' \
    "$inc_sodium/sodium/version.h.in" > "$inc_sodium/sodium/version.h.new"
cmp -s "$inc_sodium/sodium/version.h.new" "$inc_sodium/sodium/version.h" || mv "$inc_sodium/sodium/version.h.new" "$inc_sodium/sodium/version.h"
rm -f "$inc_sodium/sodium/version.h.new"
sources=("$crypto"/src/*.cpp "$here/c_api.cpp")
link_flags=(-O3 -fno-exceptions -fno-rtti --no-entry -sSTANDALONE_WASM=1 -sALLOW_MEMORY_GROWTH=1
  -sINITIAL_MEMORY=1MB -sTOTAL_STACK=256KB -sFILESYSTEM=0 -sERROR_ON_UNDEFINED_SYMBOLS=0 -sWARN_ON_UNDEFINED_SYMBOLS=0)

# build_variant NAME OUTPUT_NAME [FLAGS...]
build_variant() {
  local name="$1" output="$2"
  shift 2
  local flags="-O3 $*"
  local libs="$work/lib/$name" objs="$work/obj/$name"
  mkdir -p "$libs"

  # ---- 2. libsodium (the whole library except its random source, which we supply) ----
  if [ ! -f "$libs/libsodium.a" ] || [ "$src/.stamp" -nt "$libs/libsodium.a" ]; then
    echo "building libsodium for WebAssembly ($name)" >&2
    rm -rf "$objs/sodium"
    mkdir -p "$objs/sodium"
    export SODIUM_CFLAGS="$flags -fvisibility=hidden -fno-strict-aliasing -fno-strict-overflow -I$inc_sodium
      -I$inc_sodium/sodium -DCONFIGURED=1 -DNATIVE_LITTLE_ENDIAN=1 -DHAVE_ALLOCA=1 -DHAVE_ALLOCA_H=1
      -DHAVE_ATOMIC_OPS=1 -DHAVE_C_VARARRAYS=1 -DHAVE_EXPLICIT_BZERO=1 -DHAVE_GETPID=1 -DHAVE_INLINE_ASM=1
      -DHAVE_NANOSLEEP=1 -DHAVE_POSIX_MEMALIGN=1 -DHAVE_SYS_MMAN_H=1 -D_GNU_SOURCE=1"
    export OBJS="$objs/sodium" BASE="$sodium_dir/src/libsodium/"
    (cd "$sodium_dir/src/libsodium" && find . -name '*.c' -not -path './randombytes/*' | sort) |
      xargs -P "$jobs" -I{} sh -c 'f="{}"; o="$OBJS/$(echo "$f" | sed "s|^\./||; s|/|_|g").o"; emcc $SODIUM_CFLAGS -c "$BASE/$f" -o "$o"'
    rm -f "$libs/libsodium.a"
    emar rcs "$libs/libsodium.a" "$objs/sodium"/*.o
  fi

  # ---- 3. BearSSL: the constant-time AES (aes_ct64) in CBC mode ----
  if [ ! -f "$libs/libbearssl.a" ] || [ "$src/.stamp" -nt "$libs/libbearssl.a" ]; then
    echo "building BearSSL's aes_ct64 for WebAssembly ($name)" >&2
    rm -rf "$objs/bearssl"
    mkdir -p "$objs/bearssl"
    for f in symcipher/aes_ct64.c symcipher/aes_ct64_enc.c symcipher/aes_ct64_dec.c symcipher/aes_ct64_cbcenc.c \
             symcipher/aes_ct64_cbcdec.c codec/dec32le.c codec/enc32le.c; do
      # shellcheck disable=SC2086
      emcc $flags -I "$bearssl_dir/inc" -I "$bearssl_dir/src" -c "$bearssl_dir/src/$f" -o "$objs/bearssl/$(basename "$f" .c).o"
    done
    rm -f "$libs/libbearssl.a"
    emar rcs "$libs/libbearssl.a" "$objs/bearssl"/*.o
  fi

  # ---- 4. The module ----
  local wasm="$out/$output.wasm" newest
  newest="$(ls -t "${sources[@]}" "$crypto"/src/*.hpp "$crypto"/include/tovel_crypto/*.hpp "$here"/*.c "$here"/*.sh \
    "$libs"/*.a | head -1)"
  if [ ! -f "$wasm" ] || [ "$newest" -nt "$wasm" ]; then
    echo "linking $output.wasm" >&2
    local exports
    exports="$(sed -n 's/^EXPORT [^(]*[ *]\(tc_[a-z0-9_]*\)(.*/_\1/p' "$here/c_api.cpp" | paste -sd, -)"
    rm -rf "$objs/tovel"
    mkdir -p "$objs/tovel"
    # shellcheck disable=SC2086
    emcc $flags -I "$inc_sodium" -c "$here/randombytes_wasm.c" -o "$objs/tovel/randombytes_wasm.o"
    export CXXFLAGS_VARIANT="$flags"
    printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} sh -c \
      'em++ $CXXFLAGS_VARIANT -std=c++20 -fno-exceptions -fno-rtti -I "$0/include" -I "$0/src" -I "$1" -I "$2/inc" -c "{}" -o "$3/$(basename "{}" .cpp).o"' \
      "$crypto" "$inc_sodium" "$bearssl_dir" "$objs/tovel"
    em++ "${link_flags[@]}" $flags -sEXPORTED_FUNCTIONS="$exports" \
      "$objs/tovel"/*.o "$libs/libsodium.a" "$libs/libbearssl.a" -o "$wasm.tmp.wasm"
    mv "$wasm.tmp.wasm" "$wasm"
  fi

  # ---- 4b. The benchmark's module: the same objects and the step timers ----
  if [ -n "$bench_dir" ]; then
    local bench="$bench_dir/${output}_bench.wasm"
    if [ ! -f "$bench" ] || [ "$wasm" -nt "$bench" ] || [ "$here/bench_api.cpp" -nt "$bench" ]; then
      echo "linking ${output}_bench.wasm" >&2
      # shellcheck disable=SC2086
      em++ $flags -std=c++20 -fno-exceptions -fno-rtti -I "$crypto/include" -I "$crypto/src" -I "$inc_sodium" \
        -c "$here/bench_api.cpp" -o "$objs/bench_api.o"
      local exports
      exports="$(cat "$here/c_api.cpp" "$here/bench_api.cpp" | sed -n 's/^EXPORT [^(]*[ *]\(t[cb]_[a-z0-9_]*\)(.*/_\1/p' | paste -sd, -)"
      em++ "${link_flags[@]}" $flags -sEXPORTED_FUNCTIONS="$exports" \
        "$objs/tovel"/*.o "$objs/bench_api.o" "$libs/libsodium.a" "$libs/libbearssl.a" -o "$bench.tmp.wasm"
      mv "$bench.tmp.wasm" "$bench"
    fi
  fi
}

bench_dir=""
if [ -n "${3:-}" ]; then
  mkdir -p "$3"
  bench_dir="$(cd "$3" && pwd)"
fi
build_variant simd tovel_crypto_simd -msimd128
build_variant scalar tovel_crypto

# ---- 5. The loader ----
for f in tovel_crypto.mjs tovel_crypto.d.mts; do
  cmp -s "$here/$f" "$out/$f" || cp "$here/$f" "$out/$f"
done

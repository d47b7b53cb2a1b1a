// The WebAssembly SIMD backend of aes_vec.hpp, for builds with -msimd128.
#pragma once

#if defined(__wasm_simd128__)

#include <wasm_simd128.h>

#include "aes_vec.hpp"

namespace tovel::crypto::aesv {

// Each member maps one vector operation onto a single WebAssembly SIMD intrinsic or shuffle over
// 16 byte lanes.
struct WasmSimd {
  using vec = v128_t;
  static vec load(const std::uint8_t* p) { return wasm_v128_load(p); }
  static void store(std::uint8_t* p, vec v) { wasm_v128_store(p, v); }
  static vec bxor(vec a, vec b) { return wasm_v128_xor(a, b); }
  static vec bor(vec a, vec b) { return wasm_v128_or(a, b); }
  static vec band(vec a, vec b) { return wasm_v128_and(a, b); }
  static vec splat(std::uint8_t b) { return wasm_i8x16_splat(static_cast<std::int8_t>(b)); }
  static vec sub8(vec a, vec b) { return wasm_i8x16_sub(a, b); }
  static vec add8(vec a, vec b) { return wasm_i8x16_add(a, b); }
  // Lanes whose byte has its top bit set compare below zero as signed and become 0xFF; all other
  // lanes become 0.
  static vec neg_mask(vec a) { return wasm_i8x16_lt(a, wasm_i8x16_splat(0)); }
  // wasm_i8x16_swizzle gives 0 in any lane whose index is 16 or above.
  static vec swizzle(vec table, vec index) { return wasm_i8x16_swizzle(table, index); }
  // Output lane i takes input byte 5·i mod 16, which is the AES ShiftRows step for a state stored
  // column by column.
  static vec shift_rows(vec a) { return wasm_i8x16_shuffle(a, a, 0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11); }
  // Within each 4-byte group, output byte k takes input byte k+1 mod 4; rot2 does the same with
  // k+2.
  static vec rot1(vec a) { return wasm_i8x16_shuffle(a, a, 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12); }
  static vec rot2(vec a) { return wasm_i8x16_shuffle(a, a, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13); }
  static vec word_in(std::uint32_t w) { return wasm_i32x4_make(static_cast<std::int32_t>(w), 0, 0, 0); }
  static std::uint32_t word_out(vec v) { return static_cast<std::uint32_t>(wasm_i32x4_extract_lane(v, 0)); }
};

}  // namespace tovel::crypto::aesv

#endif

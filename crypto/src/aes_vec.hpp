// AES-256 encryption over 16-byte vectors, written once against a small vector interface so that
// the same code runs on WebAssembly SIMD (the module's fast path for CBC encryption, where blocks
// follow one another and BearSSL's bitsliced AES would compute four blocks to use one) and, in the
// native tests, on a plain byte array checked against the published vectors and against BearSSL.
//
// Nothing here reads memory at an address, or branches, that depends on the key or the data.
// SubBytes is evaluated as the OR of sixteen byte shuffles, one per row of the S-box: lane x of
// the input, minus 16·h, is an index within row h exactly when x lies in that row, and a shuffle
// index of 16 or more yields 0. Each shuffle picks bytes within one 16-byte register (a single
// instruction in the JIT-compiled code, and at worst a lookup within one 16-byte block, inside one
// cache line, in an interpreter). ShiftRows and MixColumns are fixed shuffles, additions and XORs.
//
// A backend V provides: `vec`; load, store; bxor, bor, band; splat (a byte in every lane); sub8
// and add8 (lane-wise, wrapping); neg_mask (0xFF in lanes whose top bit is set); swizzle (table,
// indexes), with 0 for indexes past 15; shift_rows, rot1, rot2 (the fixed shuffles below); and
// word_in, word_out (a 32-bit word into lanes 0 to 3, and back out).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common.hpp"

namespace tovel::crypto::aesv {

constexpr std::uint8_t xtime(std::uint8_t b) {
  return static_cast<std::uint8_t>((b << 1) ^ ((b & 0x80) != 0 ? 0x1B : 0x00));
}

constexpr std::uint8_t rotl8(std::uint8_t b, int n) {
  return static_cast<std::uint8_t>((b << n) | (b >> (8 - n)));
}

// The S-box from its definition: the multiplicative inverse in GF(2^8) (0 for 0), then the affine
// map. Inverses come from the powers of the generator 3.
constexpr std::array<std::uint8_t, 256> make_sbox() {
  std::array<std::uint8_t, 256> exp{};
  std::array<int, 256> log{};
  std::uint8_t p = 1;
  for (int i = 0; i < 255; ++i) {
    exp[static_cast<std::size_t>(i)] = p;
    log[p] = i;
    p = static_cast<std::uint8_t>(p ^ xtime(p));
  }
  std::array<std::uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    const std::uint8_t inv = x == 0 ? 0 : exp[static_cast<std::size_t>((255 - log[static_cast<std::size_t>(x)]) % 255)];
    s[static_cast<std::size_t>(x)] =
        static_cast<std::uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return s;
}

alignas(16) inline constexpr std::array<std::uint8_t, 256> kSbox = make_sbox();

// ShiftRows: the state is column-major (byte r + 4c is row r of column c) and row r turns left by
// r. rot1 and rot2 turn every column by one and two bytes, for MixColumns.
inline constexpr std::uint8_t kShiftRows[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};
inline constexpr std::uint8_t kRot1[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
inline constexpr std::uint8_t kRot2[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};

// The caller wipes an Aes256 once done with it: its round keys are the key.
template <class V>
struct Aes256 {
  using vec = typename V::vec;

  vec round_keys[15];

  // SubBytes with the sixteen rows of the S-box.
  static vec sub_bytes(vec x) {
    const vec step = V::splat(16);
    vec index = x;
    vec out = V::swizzle(V::load(kSbox.data()), index);
    for (int row = 1; row < 16; ++row) {
      index = V::sub8(index, step);
      out = V::bor(out, V::swizzle(V::load(kSbox.data() + 16 * row), index));
    }
    return out;
  }

  // Doubling in GF(2^8), lane by lane.
  static vec times2(vec x) { return V::bxor(V::add8(x, x), V::band(V::neg_mask(x), V::splat(0x1B))); }

  // MixColumns: with t = a ⊕ rot1(a), each column becomes 2·t ⊕ rot1(a) ⊕ rot2(t), which is
  // 2·a0 ⊕ 3·a1 ⊕ a2 ⊕ a3 in its first byte and the same turned in the others.
  static vec mix_columns(vec a) {
    const vec r1 = V::rot1(a);
    const vec t = V::bxor(a, r1);
    return V::bxor(V::bxor(times2(t), r1), V::rot2(t));
  }

  static std::uint32_t sub_word(std::uint32_t w) { return V::word_out(sub_bytes(V::word_in(w))); }

  // The AES-256 key schedule (FIPS 197, 5.2). Words hold their bytes in memory order, so the first
  // byte is the low byte and RotWord is a right rotation of the integer.
  void expand(const std::uint8_t key[32]) {
    std::uint32_t w[60];
    for (int i = 0; i < 8; ++i) {
      w[i] = static_cast<std::uint32_t>(key[4 * i]) | static_cast<std::uint32_t>(key[4 * i + 1]) << 8 |
             static_cast<std::uint32_t>(key[4 * i + 2]) << 16 | static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
    }
    std::uint8_t rcon = 1;
    for (int i = 8; i < 60; ++i) {
      std::uint32_t t = w[i - 1];
      if (i % 8 == 0) {
        t = sub_word((t >> 8) | (t << 24)) ^ rcon;
        rcon = xtime(rcon);
      } else if (i % 8 == 4) {
        t = sub_word(t);
      }
      w[i] = w[i - 8] ^ t;
    }
    std::uint8_t bytes[16];
    for (int r = 0; r < 15; ++r) {
      for (int j = 0; j < 4; ++j) {
        for (int b = 0; b < 4; ++b) bytes[4 * j + b] = static_cast<std::uint8_t>(w[4 * r + j] >> (8 * b));
      }
      round_keys[r] = V::load(bytes);
    }
    wipe(w, sizeof w);
    wipe(bytes, sizeof bytes);
  }

  vec encrypt_block(vec s) const {
    s = V::bxor(s, round_keys[0]);
    for (int r = 1; r < 14; ++r) s = V::bxor(mix_columns(sub_bytes(V::shift_rows(s))), round_keys[r]);
    return V::bxor(sub_bytes(V::shift_rows(s)), round_keys[14]);
  }

  // CBC encryption in place of whole blocks; iv is the chaining value on entry and on return.
  void cbc_encrypt(std::uint8_t iv[16], std::uint8_t* data, std::size_t len) const {
    vec chain = V::load(iv);
    for (std::size_t off = 0; off + 16 <= len; off += 16) {
      chain = encrypt_block(V::bxor(V::load(data + off), chain));
      V::store(data + off, chain);
    }
    V::store(iv, chain);
  }
};

}  // namespace tovel::crypto::aesv

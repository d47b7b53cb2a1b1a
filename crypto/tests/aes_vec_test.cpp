// The shuffle-based AES-256 of aes_vec.hpp (the module's SIMD path for CBC encryption), run here on
// a plain 16-byte array that behaves as WebAssembly's SIMD instructions do: the published vectors,
// and agreement with BearSSL's AES over random keys, IVs and lengths.
#include "aes_vec.hpp"
#include "primitives.hpp"
#include "test_util.hpp"

namespace tovel::crypto {
namespace {
using namespace test;

// WebAssembly's byte lanes, lane by lane: in particular a swizzle index of 16 or more yields 0.
struct Lanes {
  struct vec {
    std::uint8_t b[16];
  };
  template <class F>
  static vec map(F f) {
    vec out{};
    for (int i = 0; i < 16; ++i) out.b[i] = static_cast<std::uint8_t>(f(i));
    return out;
  }
  static vec load(const std::uint8_t* p) { return map([&](int i) { return p[i]; }); }
  static void store(std::uint8_t* p, vec v) { std::memcpy(p, v.b, 16); }
  static vec bxor(vec a, vec b) { return map([&](int i) { return a.b[i] ^ b.b[i]; }); }
  static vec bor(vec a, vec b) { return map([&](int i) { return a.b[i] | b.b[i]; }); }
  static vec band(vec a, vec b) { return map([&](int i) { return a.b[i] & b.b[i]; }); }
  static vec splat(std::uint8_t x) { return map([&](int) { return x; }); }
  static vec sub8(vec a, vec b) { return map([&](int i) { return a.b[i] - b.b[i]; }); }
  static vec add8(vec a, vec b) { return map([&](int i) { return a.b[i] + b.b[i]; }); }
  static vec neg_mask(vec a) { return map([&](int i) { return (a.b[i] & 0x80) != 0 ? 0xFF : 0x00; }); }
  static vec swizzle(vec t, vec idx) { return map([&](int i) { return idx.b[i] < 16 ? t.b[idx.b[i]] : 0; }); }
  static vec shuffle(vec a, const std::uint8_t* pattern) { return map([&](int i) { return a.b[pattern[i]]; }); }
  static vec shift_rows(vec a) { return shuffle(a, aesv::kShiftRows); }
  static vec rot1(vec a) { return shuffle(a, aesv::kRot1); }
  static vec rot2(vec a) { return shuffle(a, aesv::kRot2); }
  static vec word_in(std::uint32_t w) { return map([&](int i) { return i < 4 ? (w >> (8 * i)) & 0xFF : 0; }); }
  static std::uint32_t word_out(vec v) {
    return v.b[0] | static_cast<std::uint32_t>(v.b[1]) << 8 | static_cast<std::uint32_t>(v.b[2]) << 16 |
           static_cast<std::uint32_t>(v.b[3]) << 24;
  }
};

using Aes = aesv::Aes256<Lanes>;

TEST(AesVec, SboxAndFips197) {
  // Entries from FIPS 197's S-box table.
  EXPECT_EQ(aesv::kSbox[0x00], 0x63);
  EXPECT_EQ(aesv::kSbox[0x01], 0x7c);
  EXPECT_EQ(aesv::kSbox[0x53], 0xed);
  EXPECT_EQ(aesv::kSbox[0xff], 0x16);
  // Appendix C.3: AES-256 on one block.
  Aes aes;
  const auto key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  aes.expand(key.data());
  auto block = from_hex("00112233445566778899aabbccddeeff");
  Lanes::store(block.data(), aes.encrypt_block(Lanes::load(block.data())));
  EXPECT_EQ(to_hex(block), "8ea2b7ca516745bfeafc49904b496089");
}

TEST(AesVec, CbcSp80038A) {
  // SP 800-38A F.2.5, all four blocks, and the chaining value left for a following call.
  Aes aes;
  aes.expand(from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4").data());
  auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
  auto data = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  aes.cbc_encrypt(iv.data(), data.data(), data.size());
  EXPECT_EQ(to_hex(data),
            "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
            "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  EXPECT_EQ(to_hex(iv), "b2eb05e2c39be9fcda6c19078c6a9d1b");
}

TEST(AesVec, AgreesWithBearSsl) {
  std::uint8_t key[32];
  std::uint8_t iv[16];
  for (int round = 0; round < 200; ++round) {
    random_bytes(key, sizeof key);
    random_bytes(iv, sizeof iv);
    std::vector<std::uint8_t> data(16 * static_cast<std::size_t>(1 + round % 40));
    random_bytes(data.data(), data.size());
    std::vector<std::uint8_t> theirs = data;
    aes256_cbc_encrypt_blocks(key, iv, theirs.data(), theirs.size());  // BearSSL in the native build
    Aes aes;
    aes.expand(key);
    aes.cbc_encrypt(iv, data.data(), data.size());
    ASSERT_EQ(to_hex(data), to_hex(theirs)) << "round " << round;
  }
}

}  // namespace
}  // namespace tovel::crypto

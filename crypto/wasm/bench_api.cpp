// Extra exports of the benchmark build of the module (never shipped): each runs one step of
// Megolm encryption n times inside the module, so that the benchmark times the steps on their own,
// without the crossing into JavaScript, in the same run as the whole operation. The steps work on
// fixed inputs; their results are only kept alive so that the compiler cannot drop the work.
#include <sodium.h>

#include <cstdint>

#include "cipher.hpp"
#include "codec.hpp"
#include "common.hpp"
#include "primitives.hpp"
#include "tovel_crypto/tovel_crypto.hpp"

using namespace tovel::crypto;

#define EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {

volatile std::uint8_t g_sink;

std::uint8_t g_key[128];
Bytes g_input;
std::string g_text;

void keep(const std::uint8_t* p, std::size_t n) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x ^= p[i];
  g_sink = x;
}

ByteView input(std::uint32_t size) {
  if (g_input.size() < size) g_input.assign(size, 0x78);
  return ByteView(g_input.data(), size);
}

}  // namespace

// HKDF-SHA-256 from a 128-byte ratchet to the AES key, MAC key and IV ("MEGOLM_KEYS").
EXPORT void tb_derive(std::uint32_t n) {
  cipher::Keys keys;
  for (std::uint32_t i = 0; i < n; ++i) {
    g_key[0] = static_cast<std::uint8_t>(i);
    cipher::derive(cipher::kMegolmInfo, ByteView(g_key, 128), keys);
  }
  keep(keys.aes, 32);
}

// AES-256-CBC with padding over size bytes.
EXPORT void tb_aes_cbc_encrypt(std::uint32_t size, std::uint32_t n) {
  cipher::Keys keys;
  cipher::derive(cipher::kMegolmInfo, ByteView(g_key, 128), keys);
  for (std::uint32_t i = 0; i < n; ++i) {
    const SecureBytes out = cipher::encrypt(keys, input(size));
    keep(out.data(), 16);
  }
}

// The truncated HMAC-SHA-256 over size bytes (the message MAC).
EXPORT void tb_mac(std::uint32_t size, std::uint32_t n) {
  cipher::Keys keys;
  cipher::derive(cipher::kMegolmInfo, ByteView(g_key, 128), keys);
  std::uint8_t tag[8];
  for (std::uint32_t i = 0; i < n; ++i) cipher::mac(keys, input(size), tag);
  keep(tag, 8);
}

// One ratchet step as it is taken between most messages: HMAC-SHA-256 of one byte under a part.
EXPORT void tb_ratchet_step(std::uint32_t n) {
  std::uint8_t out[32];
  const std::uint8_t seed = 3;
  for (std::uint32_t i = 0; i < n; ++i) {
    hmac_sha256(ByteView(g_key + 96, 32), ByteView(&seed, 1), out);
    std::memcpy(g_key + 96, out, 32);
  }
  keep(out, 32);
}

// The Ed25519 signature over size bytes, and its two parts: the fixed-base scalar multiplication
// and SHA-512 over the message (which signing does twice).
EXPORT void tb_sign(std::uint32_t size, std::uint32_t n) {
  static const std::uint8_t seed[32] = {7};
  static const Ed25519KeyPair kp = ed25519_from_seed(seed);
  std::uint8_t sig[64];
  for (std::uint32_t i = 0; i < n; ++i) ed25519_sign(kp, input(size), sig);
  keep(sig, 64);
}

EXPORT void tb_scalarmult_base(std::uint32_t n) {
  static const std::uint8_t seed[32] = {9};
  static const Ed25519KeyPair kp = ed25519_from_seed(seed);
  Key32 pub{};
  for (std::uint32_t i = 0; i < n; ++i) pub = ed25519_public_from_expanded(kp.priv);
  keep(pub.data(), 32);
}

EXPORT void tb_sha512(std::uint32_t size, std::uint32_t n) {
  std::uint8_t out[64];
  const ByteView body = input(size);
  for (std::uint32_t i = 0; i < n; ++i) crypto_hash_sha512(out, body.data(), body.size());
  keep(out, 64);
}

// The message layout, the Base64 of the result and the UTF-8 check of the plaintext.
EXPORT void tb_encode(std::uint32_t size, std::uint32_t n) {
  const ByteView body = input(size);
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!is_valid_utf8(body)) return;
    Bytes out = codec::encode_megolm_message(i, body);
    out.resize(out.size() + 72);
    total += base64_encode_public(out).size();
  }
  g_sink = static_cast<std::uint8_t>(total);
}

// The whole GroupSession::encrypt, inside the module.
EXPORT void tb_group_encrypt(std::uint32_t size, std::uint32_t n) {
  static GroupSession session = GroupSession::create();
  if (g_text.size() != size) g_text.assign(size, 'x');
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) total += session.encrypt(g_text).value().size();
  g_sink = static_cast<std::uint8_t>(total);
}

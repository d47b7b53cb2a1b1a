/*
 * Implements the Olm message cipher on top of primitives.hpp. derive splits one 80-byte HKDF
 * output into the AES key, MAC key and IV of a Keys value, and the encrypt, MAC and decrypt calls
 * all read from that value. Each local buffer that held key or MAC bytes is wiped before return.
 */
#include "cipher.hpp"

#include <sodium.h>

#include "primitives.hpp"

namespace tovel::crypto::cipher {

// Wipes all 80 key bytes, so a Keys left on the stack keeps no key material.
Keys::~Keys() { wipe(this, sizeof *this); }

void derive(std::string_view info, ByteView key_material, Keys& out) {
  std::uint8_t okm[80];
  // The salt is empty, and the 80 output bytes are exactly 32 + 32 + 16 for the three keys.
  hkdf_sha256({}, key_material, bytes_of(info), okm, sizeof okm);
  std::memcpy(out.aes, okm, 32);
  std::memcpy(out.mac, okm + 32, 32);
  std::memcpy(out.iv, okm + 64, 16);
  wipe(okm, sizeof okm);
}

SecureBytes encrypt(const Keys& keys, ByteView plaintext) { return aes256_cbc_encrypt(keys.aes, keys.iv, plaintext); }

void encrypt_in_place(const Keys& keys, std::uint8_t* data, std::size_t plaintext_length) {
  const std::size_t padded = padded_length(plaintext_length);
  // PKCS#7 always adds 1 to 16 bytes, each equal to the count: 20 plaintext bytes become 32 with
  // twelve 0x0C bytes, and 16 become 32 with sixteen 0x10 bytes.
  const std::size_t pad = padded - plaintext_length;
  std::memset(data + plaintext_length, static_cast<int>(pad), pad);
  aes256_cbc_encrypt_blocks(keys.aes, keys.iv, data, padded);
}

void mac(const Keys& keys, ByteView data, std::uint8_t out[8]) {
  std::uint8_t full[32];
  hmac_sha256(ByteView(keys.mac, 32), data, full);
  std::memcpy(out, full, 8);
  wipe(full, sizeof full);
}

bool verify_mac(const Keys& keys, ByteView data, ByteView received) {
  // A MAC of the wrong length fails before any HMAC is computed.
  if (received.size() != 8) return false;
  std::uint8_t expected[8];
  mac(keys, data, expected);
  const bool same = sodium_memcmp(expected, received.data(), 8) == 0;
  wipe(expected, sizeof expected);
  return same;
}

std::optional<SecureBytes> decrypt(const Keys& keys, ByteView ciphertext) {
  return aes256_cbc_decrypt(keys.aes, keys.iv, ciphertext);
}

}  // namespace tovel::crypto::cipher

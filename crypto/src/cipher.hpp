// Olm's message cipher: HKDF-SHA-256 turns a 32-byte message key into an AES-256 key, an HMAC key
// and an IV; the payload is AES-256-CBC with PKCS#7 padding, authenticated by HMAC-SHA-256 over
// the whole encoded message, truncated to 8 bytes. Olm uses the info "OLM_KEYS", Megolm
// "MEGOLM_KEYS", and libolm's pickles "Pickle" (where the MAC covers the ciphertext alone).
#pragma once

#include <optional>

#include "common.hpp"

namespace tovel::crypto::cipher {

inline constexpr std::string_view kOlmInfo = "OLM_KEYS";
inline constexpr std::string_view kMegolmInfo = "MEGOLM_KEYS";
inline constexpr std::string_view kPickleInfo = "Pickle";

struct Keys {
  std::uint8_t aes[32];
  std::uint8_t mac[32];
  std::uint8_t iv[16];
  ~Keys();
};

void derive(std::string_view info, ByteView key_material, Keys& out);
SecureBytes encrypt(const Keys& keys, ByteView plaintext);
// The length of the padded ciphertext of a plaintext of this length.
inline std::size_t padded_length(std::size_t plaintext_length) { return (plaintext_length / 16 + 1) * 16; }
// Pads and encrypts in place: data holds the plaintext in its first plaintext_length bytes and
// has room for padded_length(plaintext_length).
void encrypt_in_place(const Keys& keys, std::uint8_t* data, std::size_t plaintext_length);
// The 8-byte truncated MAC over data.
void mac(const Keys& keys, ByteView data, std::uint8_t out[8]);
// Constant-time comparison of a received MAC with the MAC of data.
bool verify_mac(const Keys& keys, ByteView data, ByteView received);
std::optional<SecureBytes> decrypt(const Keys& keys, ByteView ciphertext);

}  // namespace tovel::crypto::cipher

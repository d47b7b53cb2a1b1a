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
// The 8-byte truncated MAC over data.
void mac(const Keys& keys, ByteView data, std::uint8_t out[8]);
// Constant-time comparison of a received MAC with the MAC of data.
bool verify_mac(const Keys& keys, ByteView data, ByteView received);
std::optional<SecureBytes> decrypt(const Keys& keys, ByteView ciphertext);

}  // namespace tovel::crypto::cipher

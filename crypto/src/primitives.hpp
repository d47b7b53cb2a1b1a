// The primitives the protocols are built from. X25519, Ed25519, SHA-2 and HMAC come from
// libsodium; AES-256 comes from BearSSL's constant-time bitsliced implementation (aes_ct64).
#pragma once

#include <optional>

#include "common.hpp"

namespace tovel::crypto {

void random_bytes(std::uint8_t* out, std::size_t n);

// Base64 (standard alphabet, no padding) with libsodium's constant-time codec, so that encoding
// and decoding secrets (pickles, session keys) leaks nothing through timing.
std::string base64_encode(ByteView in);
// Fails on padding, characters outside the alphabet, impossible lengths and non-zero trailing bits.
std::optional<SecureBytes> base64_decode(std::string_view in);
// Decodes into exactly 32 bytes.
std::optional<Key32> base64_decode_key(std::string_view in);
// The same encoding through lookup tables, several times faster, for public data only: message
// bodies (ciphertext, MACs, signatures). Anything secret goes through the constant-time pair.
std::string base64_encode_public(ByteView in);
std::optional<Bytes> base64_decode_public(std::string_view in);

bool is_valid_utf8(ByteView s);

void sha256(ByteView in, std::uint8_t out[32]);
void hmac_sha256(ByteView key, ByteView msg, std::uint8_t out[32]);
// RFC 5869 with SHA-256; out_len is at most 255 * 32.
void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::uint8_t* out, std::size_t out_len);

// AES-256-CBC encryption in place of len bytes, a multiple of 16 (no padding is added).
void aes256_cbc_encrypt_blocks(const std::uint8_t key[32], const std::uint8_t iv[16], std::uint8_t* data,
                               std::size_t len);
// AES-256-CBC with PKCS#7 padding.
SecureBytes aes256_cbc_encrypt(const std::uint8_t key[32], const std::uint8_t iv[16], ByteView plaintext);
// Fails on a length that is not a positive multiple of 16 or on bad padding.
std::optional<SecureBytes> aes256_cbc_decrypt(const std::uint8_t key[32], const std::uint8_t iv[16],
                                              ByteView ciphertext);

struct Curve25519KeyPair {
  Key32 pub{};
  Key32 priv{};
};
Curve25519KeyPair curve25519_generate();
// Fails when the peer's key is of small order (the shared secret would be all zeros).
bool curve25519_shared(const Key32& our_private, const Key32& their_public, std::uint8_t out[32]);

// An Ed25519 key pair whose private half is kept in expanded form (the clamped scalar followed by
// the hash prefix), the form Olm's pickles store.
struct Ed25519KeyPair {
  Key32 pub{};
  std::array<std::uint8_t, 64> priv{};
};
Ed25519KeyPair ed25519_generate();
Ed25519KeyPair ed25519_from_seed(const std::uint8_t seed[32]);
// Recomputes the public key from the expanded private key.
Key32 ed25519_public_from_expanded(const std::array<std::uint8_t, 64>& priv);
void ed25519_sign(const Ed25519KeyPair& kp, ByteView msg, std::uint8_t sig[64]);
// Strict verification: rejects non-canonical S, small-order and non-canonical keys and R.
bool ed25519_verify(const std::uint8_t pub[32], ByteView msg, const std::uint8_t sig[64]);

}  // namespace tovel::crypto

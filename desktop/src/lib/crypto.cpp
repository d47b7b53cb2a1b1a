/*
 * Implements the crypto primitives with OpenSSL's EVP interface. A scoped cipher context backs
 * AES-256-GCM open and seal, a one-shot digest-verify context checks Ed25519 signatures, and
 * random bytes and SHA-256 come straight from the library. Each function that returns bool reports
 * a library failure as false rather than throwing.
 */
#include "lib/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace tovel::crypto {

namespace {

struct CipherContext {
  // The context is null when allocation fails, and callers check for that before use. The
  // destructor frees the context on every return path.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

bool random_bytes(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

bool aes256gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    std::span<const std::uint8_t> associated, std::span<const std::uint8_t> sealed,
                    std::uint8_t* out) {
  if (sealed.size() < kGcmTagBytes) return false;
  // For a 48-byte sealed input, n is 32: 32 ciphertext bytes followed by the 16-byte tag.
  const auto n = sealed.size() - kGcmTagBytes;
  CipherContext c;
  if (c.ctx == nullptr) return false;
  int len = 0;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return false;
  // A null output buffer feeds the associated data into authentication only.
  if (EVP_DecryptUpdate(c.ctx, nullptr, &len, associated.data(), static_cast<int>(associated.size())) != 1) {
    return false;
  }
  // This step is skipped for empty ciphertext, so only the tag is checked.
  if (n > 0 && EVP_DecryptUpdate(c.ctx, out, &len, sealed.data(), static_cast<int>(n)) != 1) return false;
  std::uint8_t tag[kGcmTagBytes];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
  // The expected tag must be set before the final call, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag) != 1) return false;
  std::uint8_t end[16];
  // GCM's final step yields no plaintext, and it returns 1 only when the tag matches.
  return EVP_DecryptFinal_ex(c.ctx, end, &len) == 1;
}

bool aes256gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    std::span<const std::uint8_t> associated, std::span<const std::uint8_t> plain,
                    std::uint8_t* out) {
  CipherContext c;
  if (c.ctx == nullptr) return false;
  int n = 0;
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return false;
  if (EVP_EncryptUpdate(c.ctx, nullptr, &n, associated.data(), static_cast<int>(associated.size())) != 1) {
    return false;
  }
  if (!plain.empty() && EVP_EncryptUpdate(c.ctx, out, &n, plain.data(), static_cast<int>(plain.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(c.ctx, out + plain.size(), &n) != 1) return false;
  // The tag is written right after the ciphertext, so out holds plain.size() + 16 bytes in total.
  return EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, out + plain.size()) == 1;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest argument is null and the whole message is
  // verified in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace tovel::crypto

/*
 * Implements the same crypto primitives on Windows: CNG supplies randomness, SHA-256 and
 * AES-256-GCM, and libsodium checks Ed25519. Algorithm providers are opened once in a
 * function-local static, and each GCM call builds its own key object from them. gcm_info packs the
 * nonce, associated data and tag into the structure that CNG's encrypt and decrypt calls read.
 */
#include "lib/crypto.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <sodium.h>

#include <mutex>

namespace tovel::crypto {

namespace {

// NTSTATUS success and informational codes are nonnegative; warnings and errors are negative.
bool ok(NTSTATUS status) { return status >= 0; }

// CNG's algorithm providers are opened once and shared; they are safe to use from any thread.
struct Providers {
  BCRYPT_ALG_HANDLE aes_gcm = nullptr;
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  Providers() {
    if (ok(BCryptOpenAlgorithmProvider(&aes_gcm, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
      // The AES provider is switched to GCM chaining. If that fails, it is closed and left null,
      // so Key construction fails and both GCM functions return false. The size passed includes
      // the wide string's terminating null.
      if (!ok(BCryptSetProperty(aes_gcm, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                sizeof(BCRYPT_CHAIN_MODE_GCM), 0))) {
        BCryptCloseAlgorithmProvider(aes_gcm, 0);
        aes_gcm = nullptr;
      }
    }
    if (!ok(BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) sha256 = nullptr;
  }
};

const Providers& providers() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads at once.
  static const Providers p;
  return p;
}

// One key object for one call; CNG keys are cheap to make and not meant to be shared by threads
// that change their state.
struct Key {
  BCRYPT_KEY_HANDLE handle = nullptr;
  explicit Key(std::span<const std::uint8_t, 32> secret) {
    // Without an AES provider, handle stays null, and callers treat that as failure.
    if (providers().aes_gcm == nullptr) return;
    if (!ok(BCryptGenerateSymmetricKey(providers().aes_gcm, &handle, nullptr, 0, const_cast<PUCHAR>(secret.data()),
                                       static_cast<ULONG>(secret.size()), 0))) {
      handle = nullptr;
    }
  }
  ~Key() {
    if (handle != nullptr) BCryptDestroyKey(handle);
  }
};

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcm_info(std::span<const std::uint8_t, 12> nonce,
                                               std::span<const std::uint8_t> associated, std::uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  // Empty associated data is passed as a null pointer with length zero.
  info.pbAuthData = associated.empty() ? nullptr : const_cast<PUCHAR>(associated.data());
  info.cbAuthData = static_cast<ULONG>(associated.size());
  // On decrypt this points at the expected tag; on encrypt, CNG writes the computed tag here.
  info.pbTag = tag;
  info.cbTag = kGcmTagBytes;
  return info;
}

}  // namespace

bool random_bytes(std::span<std::uint8_t> out) {
  return ok(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest{};
  BCryptHash(providers().sha256, nullptr, 0, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()),
             digest.data(), static_cast<ULONG>(digest.size()));
  return digest;
}

bool aes256gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    std::span<const std::uint8_t> associated, std::span<const std::uint8_t> sealed,
                    std::uint8_t* out) {
  if (sealed.size() < kGcmTagBytes) return false;
  const auto n = sealed.size() - kGcmTagBytes;
  Key k(key);
  if (k.handle == nullptr) return false;
  std::uint8_t tag[kGcmTagBytes];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
  auto info = gcm_info(nonce, associated, tag);
  ULONG done = 0;
  std::uint8_t none = 0;
  // CNG verifies the tag in the same call and fails on a mismatch. With no ciphertext, the
  // one-byte local none is passed as both buffers, so neither pointer is null.
  const NTSTATUS status = BCryptDecrypt(k.handle, n ? const_cast<PUCHAR>(sealed.data()) : &none, static_cast<ULONG>(n),
                                        &info, nullptr, 0, n ? out : &none, static_cast<ULONG>(n), &done, 0);
  // Success also requires that every ciphertext byte was decrypted.
  return ok(status) && done == n;
}

bool aes256gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    std::span<const std::uint8_t> associated, std::span<const std::uint8_t> plain,
                    std::uint8_t* out) {
  Key k(key);
  if (k.handle == nullptr) return false;
  // The tag is written directly after the ciphertext in out.
  auto info = gcm_info(nonce, associated, out + plain.size());
  ULONG done = 0;
  std::uint8_t none = 0;
  const NTSTATUS status =
      BCryptEncrypt(k.handle, plain.empty() ? &none : const_cast<PUCHAR>(plain.data()), static_cast<ULONG>(plain.size()),
                    &info, nullptr, 0, plain.empty() ? &none : out, static_cast<ULONG>(plain.size()), &done, 0);
  return ok(status) && done == plain.size();
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message) {
  // sodium_init returns 0 on first setup and 1 when already set up, and both are accepted. The
  // static makes the call run only once.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return false;
  // libsodium returns 0 only for a valid signature.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace tovel::crypto

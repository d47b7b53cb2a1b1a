#pragma once

#include <array>
#include <cstdint>
#include <span>

// The few primitives the host needs, each from the system's own library where it has one: OpenSSL
// on Linux (crypto.cpp), CNG on Windows with libsodium for Ed25519, which CNG lacks
// (crypto_win32.cpp).
namespace tovel::crypto {

inline constexpr std::size_t kGcmTagBytes = 16;

// False when the system's random source failed; out is then not to be used.
bool random_bytes(std::span<std::uint8_t> out);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// AES-256-GCM with a 12-byte nonce. sealed is the ciphertext followed by its 16-byte tag; out
// holds sealed.size() - 16 bytes. False when the tag does not match (out is then garbage).
bool aes256gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    std::span<const std::uint8_t> associated, std::span<const std::uint8_t> sealed,
                    std::uint8_t* out);
// The reverse: out receives plain.size() + 16 bytes. False only when the library failed.
bool aes256gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                    std::span<const std::uint8_t> associated, std::span<const std::uint8_t> plain,
                    std::uint8_t* out);

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message);

}  // namespace tovel::crypto

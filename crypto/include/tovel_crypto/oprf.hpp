// The primitives behind the backup PIN: the oblivious pseudorandom function of RFC 9497 in base
// mode with the suite ristretto255-SHA512, and scrypt (RFC 7914).
//
// The client blinds its input (the PIN with its label), the service evaluates the blinded element
// with a key only it holds, and the client finalises: the 64-byte output depends on the input and
// the service's key, and the service never sees the input. The service's half (key derivation and
// evaluation) is here too, for tests and tools; the reference service has its own implementation,
// so the two sides check each other.
//
// Failures are Results with the codes of tovel_crypto.hpp: BadArgument for inputs of the wrong
// size or parameters out of range, BadKey for an element or scalar that does not decode or gives
// the identity.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tovel_crypto/tovel_crypto.hpp"

namespace tovel::crypto::oprf {

inline constexpr std::size_t kElementLength = 32;
inline constexpr std::size_t kScalarLength = 32;
inline constexpr std::size_t kOutputLength = 64;
// Inputs longer than this are refused (RFC 9497 frames the input with a two-byte length).
inline constexpr std::size_t kMaxInputLength = 65535;

using Element = std::array<std::uint8_t, kElementLength>;
using Scalar = std::array<std::uint8_t, kScalarLength>;
using Output = std::array<std::uint8_t, kOutputLength>;

// A blinded input. `blind` is secret: the caller keeps it until it finalises and then wipes it.
struct Blinded {
  Scalar blind{};
  Element element{};
};

// Blind with a fresh random scalar.
Result<Blinded> blind(ByteView input);
// Blind with a given scalar; only for published test vectors, never with a scalar used twice.
Result<Blinded> blindWith(ByteView input, ByteView blindScalar);
// Unblinds the service's evaluation and hashes it with the input into the 64-byte output.
Result<Output> finalize(ByteView input, ByteView blindScalar, ByteView evaluatedElement);

// The service's half: DeriveKeyPair (the secret scalar) and BlindEvaluate.
Result<Scalar> deriveKey(ByteView seed, ByteView info);
Result<Element> blindEvaluate(ByteView secretKey, ByteView blindedElement);

// expand_message_xmd of RFC 9380 with SHA-512; out_len at most 255 * 64, the DST at most 255 bytes.
Result<std::vector<std::uint8_t>> expandMessageXmd(ByteView message, ByteView dst, std::size_t outLength);

}  // namespace tovel::crypto::oprf

namespace tovel::crypto {

// scrypt of RFC 7914: N a power of two from 2 to 2^20 (at most 1 GiB of memory with r = 8),
// r * p below 2^30, and an output of 1 to 1024 bytes.
Result<std::vector<std::uint8_t>> scrypt(ByteView password, ByteView salt, std::uint64_t n, std::uint32_t r,
                                         std::uint32_t p, std::size_t outLength);

}  // namespace tovel::crypto

// RFC 9497 OPRF (base mode, ristretto255-SHA512) and scrypt, on libsodium's ristretto255 group
// operations, SHA-512 and scrypt. The group element encoding, hash-to-group (RFC 9496's element
// derivation from 64 uniform bytes) and scalar arithmetic are libsodium's; the framing of the
// protocol (expand_message_xmd, the domain tags, the hash of Finalize) is written out here.
#include "tovel_crypto/oprf.hpp"

#include <sodium.h>

#include "common.hpp"

namespace tovel::crypto::oprf {
namespace {

// Every OPRF error is reported under this one phrase.
constexpr std::string_view kPhrase = "oprf failed";
// "OPRFV1-" || I2OSP(mode 0, 1) || "-" || the suite's identifier.
constexpr std::string_view kContext{"OPRFV1-\x00-ristretto255-SHA512", 28};

// Builds a domain tag from a prefix and the context. For example, "HashToGroup-" followed by
// kContext.
std::string dst(std::string_view prefix) {
  std::string s(prefix);
  s.append(kContext);
  return s;
}

// Writes the low 16 bits big-endian. For example, 300 gives 0x01 0x2C.
void put_u16(SecureBytes& out, std::size_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n & 0xff));
}

bool is_zero(const std::uint8_t* p, std::size_t n) { return sodium_is_zero(p, n) == 1; }

// A scalar given from outside must be canonical (below the group order) and not zero.
bool canonical_scalar(ByteView s) {
  // Zero and wrong lengths are refused before the reduction check.
  if (s.size() != kScalarLength || is_zero(s.data(), s.size())) return false;
  std::uint8_t wide[64] = {};
  // The scalar is zero-extended to 64 bytes and reduced modulo the group order. The result equals
  // the input only when the input was already below the order.
  std::copy(s.begin(), s.end(), wide);
  std::uint8_t reduced[32];
  crypto_core_ristretto255_scalar_reduce(reduced, wide);
  const bool same = sodium_memcmp(reduced, s.data(), 32) == 0;
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(reduced, sizeof reduced);
  return same;
}

Result<Element> hash_to_group(ByteView input) {
  // Expands the input to 64 uniform bytes under the "HashToGroup-" tag and maps them to a group
  // element.
  auto uniform = expandMessageXmd(input, bytes_of(dst("HashToGroup-")), 64);
  if (!uniform.ok()) return uniform.error();
  Element e{};
  crypto_core_ristretto255_from_hash(e.data(), uniform->data());
  sodium_memzero(uniform->data(), uniform->size());
  // The identity encodes as all-zero bytes. It is refused because blinding it would reveal nothing
  // and unblinding would fail.
  if (is_zero(e.data(), e.size())) return fail(ErrorCode::BadArgument, kPhrase, "the input maps to the identity");
  return e;
}

}  // namespace

Result<std::vector<std::uint8_t>> expandMessageXmd(ByteView message, ByteView dst_tag, std::size_t out_len) {
  constexpr std::size_t b = crypto_hash_sha512_BYTES;  // 64
  constexpr std::size_t block = 128;                  // SHA-512's input block
  // ell is the number of 64-byte hash blocks. For example, out_len 100 gives ell = 2: 128 bytes
  // are made and cut to 100.
  const std::size_t ell = (out_len + b - 1) / b;
  if (out_len == 0 || ell > 255 || out_len > 65535 || dst_tag.size() > 255) {
    return fail(ErrorCode::BadArgument, kPhrase, "expand_message_xmd length out of range");
  }
  const std::uint8_t dst_len = static_cast<std::uint8_t>(dst_tag.size());
  const std::uint8_t len_bytes[2] = {static_cast<std::uint8_t>(out_len >> 8), static_cast<std::uint8_t>(out_len & 0xff)};
  const std::uint8_t zero_pad[block] = {};
  std::uint8_t b0[b];
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  // b0 hashes a zero block, the message, the 2-byte output length, a zero byte, then the tag and
  // its 1-byte length.
  crypto_hash_sha512_update(&st, zero_pad, block);
  crypto_hash_sha512_update(&st, message.data(), message.size());
  crypto_hash_sha512_update(&st, len_bytes, 2);
  const std::uint8_t zero = 0;
  crypto_hash_sha512_update(&st, &zero, 1);
  crypto_hash_sha512_update(&st, dst_tag.data(), dst_tag.size());
  crypto_hash_sha512_update(&st, &dst_len, 1);
  crypto_hash_sha512_final(&st, b0);

  std::vector<std::uint8_t> out;
  out.reserve(ell * b);
  std::uint8_t prev[b];
  for (std::size_t i = 1; i <= ell; ++i) {
    std::uint8_t chained[b];
    // The first block hashes b0 directly. Each later block hashes b0 XOR the previous block, so
    // every block depends on all the ones before it.
    for (std::size_t j = 0; j < b; ++j) chained[j] = i == 1 ? b0[j] : static_cast<std::uint8_t>(b0[j] ^ prev[j]);
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, chained, b);
    crypto_hash_sha512_update(&st, &counter, 1);
    crypto_hash_sha512_update(&st, dst_tag.data(), dst_tag.size());
    crypto_hash_sha512_update(&st, &dst_len, 1);
    crypto_hash_sha512_final(&st, prev);
    out.insert(out.end(), prev, prev + b);
  }
  out.resize(out_len);
  sodium_memzero(b0, sizeof b0);
  sodium_memzero(prev, sizeof prev);
  sodium_memzero(&st, sizeof st);
  return out;
}

// Returns the blind together with the blinded element. finalize needs the same blind to undo the
// blinding.
Result<Blinded> blindWith(ByteView input, ByteView blind_scalar) {
  if (input.size() > kMaxInputLength) return fail(ErrorCode::BadArgument, kPhrase, "the input is too long");
  if (!canonical_scalar(blind_scalar)) return fail(ErrorCode::BadArgument, kPhrase, "the blind is not a canonical non-zero scalar");
  auto point = hash_to_group(input);
  if (!point.ok()) return point.error();
  Blinded out;
  std::copy(blind_scalar.begin(), blind_scalar.end(), out.blind.begin());
  // libsodium returns non-zero when the product is the identity. The copied blind is then wiped
  // before returning.
  if (crypto_scalarmult_ristretto255(out.element.data(), out.blind.data(), point->data()) != 0) {
    sodium_memzero(out.blind.data(), out.blind.size());
    return fail(ErrorCode::BadArgument, kPhrase, "blinding gave the identity");
  }
  return out;
}

Result<Blinded> blind(ByteView input) {
  Scalar r{};
  // The loop repeats until it draws a non-zero scalar, because canonical_scalar refuses zero.
  do {
    crypto_core_ristretto255_scalar_random(r.data());
  } while (is_zero(r.data(), r.size()));
  auto out = blindWith(input, ByteView(r.data(), r.size()));
  sodium_memzero(r.data(), r.size());
  return out;
}

Result<Output> finalize(ByteView input, ByteView blind_scalar, ByteView evaluated) {
  if (input.size() > kMaxInputLength) return fail(ErrorCode::BadArgument, kPhrase, "the input is too long");
  if (!canonical_scalar(blind_scalar)) return fail(ErrorCode::BadArgument, kPhrase, "the blind is not a canonical non-zero scalar");
  // The evaluated element comes from outside, so it must decode as a valid non-identity point.
  if (evaluated.size() != kElementLength || crypto_core_ristretto255_is_valid_point(evaluated.data()) != 1 ||
      is_zero(evaluated.data(), evaluated.size())) {
    return fail(ErrorCode::BadKey, kPhrase, "the evaluated element is not a valid group element");
  }
  Scalar inverse{};
  // The blind is inverted so that multiplying the evaluated element undoes the blinding and leaves
  // the key applied to the hashed input.
  if (crypto_core_ristretto255_scalar_invert(inverse.data(), blind_scalar.data()) != 0) {
    return fail(ErrorCode::BadArgument, kPhrase, "the blind has no inverse");
  }
  Element unblinded{};
  const int rc = crypto_scalarmult_ristretto255(unblinded.data(), inverse.data(), evaluated.data());
  sodium_memzero(inverse.data(), inverse.size());
  if (rc != 0) return fail(ErrorCode::BadKey, kPhrase, "the evaluated element unblinds to the identity");
  SecureBytes hash_input;
  // The 12 extra bytes are the two 2-byte length prefixes plus the 8 bytes of "Finalize".
  hash_input.reserve(input.size() + kElementLength + 12);
  put_u16(hash_input, input.size());
  hash_input.insert(hash_input.end(), input.begin(), input.end());
  put_u16(hash_input, unblinded.size());
  hash_input.insert(hash_input.end(), unblinded.begin(), unblinded.end());
  constexpr std::string_view kFinalize = "Finalize";
  hash_input.insert(hash_input.end(), kFinalize.begin(), kFinalize.end());
  Output out{};
  // The output is the SHA-512 of the length-prefixed input, then the length-prefixed unblinded
  // element, then "Finalize".
  crypto_hash_sha512(out.data(), hash_input.data(), hash_input.size());
  sodium_memzero(unblinded.data(), unblinded.size());
  return out;
}

Result<Scalar> deriveKey(ByteView seed, ByteView info) {
  if (seed.size() != 32) return fail(ErrorCode::BadArgument, kPhrase, "the seed must be 32 bytes");
  if (info.size() > 65535) return fail(ErrorCode::BadArgument, kPhrase, "the key info is too long");
  // The input is laid out as the seed, the 2-byte info length, the info, then one counter byte.
  // The last byte is rewritten on each try.
  SecureBytes derive_input(seed.begin(), seed.end());
  put_u16(derive_input, info.size());
  derive_input.insert(derive_input.end(), info.begin(), info.end());
  derive_input.push_back(0);
  const std::string tag = dst("DeriveKeyPair");
  // A reduction that gives zero is retried with the next counter value. Only after all 256 values
  // fail does it return BadState.
  for (unsigned counter = 0; counter < 256; ++counter) {
    derive_input.back() = static_cast<std::uint8_t>(counter);
    auto uniform = expandMessageXmd(ByteView(derive_input.data(), derive_input.size()), bytes_of(tag), 64);
    if (!uniform.ok()) return uniform.error();
    Scalar sk{};
    crypto_core_ristretto255_scalar_reduce(sk.data(), uniform->data());
    sodium_memzero(uniform->data(), uniform->size());
    if (!is_zero(sk.data(), sk.size())) return sk;
  }
  return fail(ErrorCode::BadState, kPhrase, "no key could be derived");
}

Result<Element> blindEvaluate(ByteView secret_key, ByteView blinded) {
  // This is the server side: it multiplies the blinded element by the secret key. The key and the
  // element are both checked the same way finalize checks its inputs.
  if (!canonical_scalar(secret_key)) return fail(ErrorCode::BadKey, kPhrase, "the key is not a canonical non-zero scalar");
  if (blinded.size() != kElementLength || crypto_core_ristretto255_is_valid_point(blinded.data()) != 1 ||
      is_zero(blinded.data(), blinded.size())) {
    return fail(ErrorCode::BadKey, kPhrase, "the blinded element is not a valid group element");
  }
  Element out{};
  if (crypto_scalarmult_ristretto255(out.data(), secret_key.data(), blinded.data()) != 0) {
    return fail(ErrorCode::BadKey, kPhrase, "the evaluation gave the identity");
  }
  return out;
}

}  // namespace tovel::crypto::oprf

namespace tovel::crypto {

Result<std::vector<std::uint8_t>> scrypt(ByteView password, ByteView salt, std::uint64_t n, std::uint32_t r,
                                         std::uint32_t p, std::size_t out_len) {
  constexpr std::string_view kScrypt = "scrypt failed";
  // The power-of-two test clears the lowest set bit. For example, 1024 & 1023 is 0 and passes,
  // while 1000 & 999 is not 0 and fails.
  if (n < 2 || n > (1u << 20) || (n & (n - 1)) != 0) return fail(ErrorCode::BadArgument, kScrypt, "N must be a power of two from 2 to 2^20");
  // The product is taken in 64 bits, so large r and p cannot wrap before the comparison.
  if (r == 0 || p == 0 || static_cast<std::uint64_t>(r) * p >= (1ull << 30)) {
    return fail(ErrorCode::BadArgument, kScrypt, "r and p must be positive with r * p below 2^30");
  }
  if (out_len == 0 || out_len > 1024) return fail(ErrorCode::BadArgument, kScrypt, "the output must be 1 to 1024 bytes");
  std::vector<std::uint8_t> out(out_len);
  // Any non-zero return from libsodium is reported as BadState.
  if (crypto_pwhash_scryptsalsa208sha256_ll(password.data(), password.size(), salt.data(), salt.size(), n, r, p, out.data(),
                                            out.size()) != 0) {
    return fail(ErrorCode::BadState, kScrypt, "out of memory");
  }
  return out;
}

}  // namespace tovel::crypto

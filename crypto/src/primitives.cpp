#include "primitives.hpp"

#include "aes_wasm.hpp"

#include <bearssl.h>
#include <sodium.h>

namespace tovel::crypto {

void wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

bool initialise() { return sodium_init() >= 0; }

void random_bytes(std::uint8_t* out, std::size_t n) {
  if (n != 0) randombytes_buf(out, n);
}

std::string base64_encode(ByteView in) {
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_encoded_len(in.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), in.data(), in.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL written by libsodium
  return out;
}

namespace {
// 1 when lo <= c <= hi, computed without branching on c.
inline unsigned in_range(int c, int lo, int hi) {
  return static_cast<unsigned>(~((c - lo) | (hi - c)) >> 31) & 1u;
}

// True when every character is in the standard alphabet. libsodium's decoder maps some bytes
// above 0x7F onto digits, so they are refused here first, without branching on the text, which
// may encode a secret.
bool all_in_alphabet(std::string_view in) {
  unsigned bad = 0;
  for (const char ch : in) {
    const int c = static_cast<unsigned char>(ch);
    const unsigned ok = in_range(c, 'A', 'Z') | in_range(c, 'a', 'z') | in_range(c, '0', '9') | in_range(c, '+', '+') |
                        in_range(c, '/', '/');
    bad |= ok ^ 1u;
  }
  return bad == 0;
}
}  // namespace

std::optional<SecureBytes> base64_decode(std::string_view in) {
  if (in.size() % 4 == 1 || !all_in_alphabet(in)) return std::nullopt;
  SecureBytes out(in.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), in.data(), in.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::optional<Key32> base64_decode_key(std::string_view in) {
  if (in.size() != 43 || !all_in_alphabet(in)) return std::nullopt;
  Key32 key{};
  std::size_t len = 0;
  if (sodium_base642bin(key.data(), key.size(), in.data(), in.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      len != key.size()) {
    return std::nullopt;
  }
  return key;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
  std::int8_t v[256];
  constexpr DecodeTable() : v() {
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
};
constexpr DecodeTable kDecode;
}  // namespace

std::string base64_encode_public(ByteView in) {
  std::string out;
  out.resize((in.size() * 4 + 2) / 3);
  std::size_t i = 0, o = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    out[o++] = kAlphabet[in[i] >> 2];
    out[o++] = kAlphabet[(in[i] & 3) << 4];
  } else if (rest == 2) {
    out[o++] = kAlphabet[in[i] >> 2];
    out[o++] = kAlphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
    out[o++] = kAlphabet[(in[i + 1] & 15) << 2];
  }
  return out;
}

std::optional<Bytes> base64_decode_public(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(in.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : in) {
    const int v = kDecode.v[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
    acc &= 0xFFFFu;  // keep the pending bits only
  }
  // Leftover bits must be zero, so that each byte string has exactly one accepted encoding.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool is_valid_utf8(ByteView s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Runs of ASCII, the common case, eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == n) break;
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

namespace {
// libsodium copies from its inputs with memcpy, which must never be given a null pointer, even
// for zero bytes; an empty span may carry one.
const std::uint8_t* nonnull(ByteView b) {
  static const std::uint8_t empty = 0;
  return b.data() != nullptr ? b.data() : &empty;
}
}  // namespace

void sha256(ByteView in, std::uint8_t out[32]) { crypto_hash_sha256(out, nonnull(in), in.size()); }

void hmac_sha256(ByteView key, ByteView msg, std::uint8_t out[32]) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, nonnull(key), key.size());
  crypto_auth_hmacsha256_update(&st, nonnull(msg), msg.size());
  crypto_auth_hmacsha256_final(&st, out);
  wipe(&st, sizeof st);
}

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::uint8_t* out, std::size_t out_len) {
  std::uint8_t prk[32];
  hmac_sha256(salt, ikm, prk);
  // Every expansion block is keyed with the same PRK: key the state once and copy it.
  crypto_auth_hmacsha256_state keyed;
  crypto_auth_hmacsha256_init(&keyed, prk, sizeof prk);
  std::uint8_t t[32];
  std::size_t t_len = 0;
  std::uint8_t counter = 1;
  std::size_t done = 0;
  while (done < out_len) {
    crypto_auth_hmacsha256_state st = keyed;
    crypto_auth_hmacsha256_update(&st, t, t_len);
    crypto_auth_hmacsha256_update(&st, nonnull(info), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, t);
    wipe(&st, sizeof st);
    t_len = sizeof t;
    const std::size_t take = std::min(out_len - done, sizeof t);
    std::memcpy(out + done, t, take);
    done += take;
    ++counter;
  }
  wipe(&keyed, sizeof keyed);
  wipe(prk, sizeof prk);
  wipe(t, sizeof t);
}

void aes256_cbc_encrypt_blocks(const std::uint8_t key[32], const std::uint8_t iv[16], std::uint8_t* data,
                               std::size_t len) {
  std::uint8_t ivc[16];
  std::memcpy(ivc, iv, 16);
#if defined(__wasm_simd128__)
  // With WebAssembly SIMD, one block at a time through byte shuffles: CBC encryption cannot use
  // the four blocks at a time that BearSSL's bitsliced AES computes.
  aesv::Aes256<aesv::WasmSimd> aes;
  aes.expand(key);
  aes.cbc_encrypt(ivc, data, len);
  wipe(&aes, sizeof aes);
#else
  br_aes_ct64_cbcenc_keys ctx;
  br_aes_ct64_cbcenc_init(&ctx, key, 32);
  br_aes_ct64_cbcenc_run(&ctx, ivc, data, len);
  wipe(&ctx, sizeof ctx);
#endif
  wipe(ivc, sizeof ivc);
}

SecureBytes aes256_cbc_encrypt(const std::uint8_t key[32], const std::uint8_t iv[16], ByteView plaintext) {
  const std::size_t pad = 16 - plaintext.size() % 16;
  SecureBytes buf(plaintext.size() + pad);
  if (!plaintext.empty()) std::memcpy(buf.data(), plaintext.data(), plaintext.size());
  std::memset(buf.data() + plaintext.size(), static_cast<int>(pad), pad);
  aes256_cbc_encrypt_blocks(key, iv, buf.data(), buf.size());
  return buf;
}

std::optional<SecureBytes> aes256_cbc_decrypt(const std::uint8_t key[32], const std::uint8_t iv[16],
                                              ByteView ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::nullopt;
  SecureBytes buf(ciphertext.begin(), ciphertext.end());
  br_aes_ct64_cbcdec_keys ctx;
  br_aes_ct64_cbcdec_init(&ctx, key, 32);
  std::uint8_t ivc[16];
  std::memcpy(ivc, iv, 16);
  br_aes_ct64_cbcdec_run(&ctx, ivc, buf.data(), buf.size());
  wipe(&ctx, sizeof ctx);
  wipe(ivc, sizeof ivc);
  // Check the padding without branching on the plaintext bytes: every one of the last 16 bytes
  // is compared and the verdict is folded into one flag.
  const std::size_t n = buf.size();
  const unsigned pad = buf[n - 1];
  unsigned bad = static_cast<unsigned>((pad - 1) >> 8) | static_cast<unsigned>((16 - pad) >> 8);  // pad == 0 or pad > 16
  for (unsigned i = 1; i <= 16; ++i) {
    const unsigned in_pad = static_cast<unsigned>(static_cast<int>(i - pad - 1) >> 8) & 1;  // i <= pad
    bad |= in_pad & static_cast<unsigned>((buf[n - i] ^ pad) != 0);
  }
  if ((bad & 1) != 0) return std::nullopt;
  buf.resize(n - pad);
  return buf;
}

Curve25519KeyPair curve25519_generate() {
  Curve25519KeyPair kp;
  random_bytes(kp.priv.data(), kp.priv.size());
  crypto_scalarmult_curve25519_base(kp.pub.data(), kp.priv.data());
  return kp;
}

bool curve25519_shared(const Key32& our_private, const Key32& their_public, std::uint8_t out[32]) {
  return crypto_scalarmult_curve25519(out, our_private.data(), their_public.data()) == 0;
}

Key32 ed25519_public_from_expanded(const std::array<std::uint8_t, 64>& priv) {
  Key32 pub{};
  crypto_scalarmult_ed25519_base_noclamp(pub.data(), priv.data());
  return pub;
}

Ed25519KeyPair ed25519_from_seed(const std::uint8_t seed[32]) {
  Ed25519KeyPair kp;
  crypto_hash_sha512(kp.priv.data(), seed, 32);
  kp.priv[0] &= 248;
  kp.priv[31] &= 127;
  kp.priv[31] |= 64;
  kp.pub = ed25519_public_from_expanded(kp.priv);
  return kp;
}

Ed25519KeyPair ed25519_generate() {
  std::uint8_t seed[32];
  random_bytes(seed, sizeof seed);
  Ed25519KeyPair kp = ed25519_from_seed(seed);
  wipe(seed, sizeof seed);
  return kp;
}

// RFC 8032 signing from the expanded key: r = H(prefix ‖ M), R = rB, k = H(R ‖ A ‖ M),
// S = r + k·a mod L. Every step is one of libsodium's constant-time scalar or point operations.
void ed25519_sign(const Ed25519KeyPair& kp, ByteView msg, std::uint8_t sig[64]) {
  std::uint8_t hash[64];
  std::uint8_t r[32];
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, kp.priv.data() + 32, 32);
  crypto_hash_sha512_update(&st, nonnull(msg), msg.size());
  crypto_hash_sha512_final(&st, hash);
  crypto_core_ed25519_scalar_reduce(r, hash);
  crypto_scalarmult_ed25519_base_noclamp(sig, r);

  std::uint8_t k[32];
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, sig, 32);
  crypto_hash_sha512_update(&st, kp.pub.data(), 32);
  crypto_hash_sha512_update(&st, nonnull(msg), msg.size());
  crypto_hash_sha512_final(&st, hash);
  crypto_core_ed25519_scalar_reduce(k, hash);

  std::uint8_t wide[64] = {0};
  std::memcpy(wide, kp.priv.data(), 32);
  std::uint8_t a[32];
  crypto_core_ed25519_scalar_reduce(a, wide);
  std::uint8_t ka[32];
  crypto_core_ed25519_scalar_mul(ka, k, a);
  crypto_core_ed25519_scalar_add(sig + 32, r, ka);

  wipe(hash, sizeof hash);
  wipe(r, sizeof r);
  wipe(wide, sizeof wide);
  wipe(a, sizeof a);
  wipe(ka, sizeof ka);
  wipe(&st, sizeof st);
}

bool ed25519_verify(const std::uint8_t pub[32], ByteView msg, const std::uint8_t sig[64]) {
  return crypto_sign_ed25519_verify_detached(sig, nonnull(msg), msg.size(), pub) == 0;
}

}  // namespace tovel::crypto

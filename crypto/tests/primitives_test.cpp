// Published test vectors for every primitive, plus the codec rules that matter for secrets.
#include <sodium.h>

#include "primitives.hpp"
#include "test_util.hpp"

namespace tovel::crypto {
namespace {
using namespace test;

class Primitives : public ::testing::Test {
 protected:
  // Runs initialise() once for the suite and aborts every test if it fails.
  static void SetUpTestSuite() { ASSERT_TRUE(initialise()); }
};

// Decodes hex into a zero-filled Key32. The input must decode to at most 32 bytes, because
// std::copy does not check the destination; shorter input leaves trailing zeros.
Key32 key32(std::string_view h) {
  auto v = from_hex(h);
  Key32 k{};
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// Each case is a scalar, a u-coordinate and their fixed product. curve25519_shared writes 32 bytes
// into out and returns whether the result may be used.
TEST_F(Primitives, X25519Rfc7748Section5) {
  struct Case {
    const char *scalar, *u, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    std::uint8_t out[32];
    ASSERT_TRUE(curve25519_shared(key32(c.scalar), key32(c.u), out));
    EXPECT_EQ(to_hex(ByteView(out, 32)), c.out);
  }
}

TEST_F(Primitives, X25519Rfc7748Iterated) {
  Key32 k = key32("0900000000000000000000000000000000000000000000000000000000000000");
  Key32 u = k;
  // Each round computes out from (k, u), then moves the old k into u and out into k. Checkpoints
  // after round 1 and round 1000 catch both an early mistake and drift.
  for (int i = 1; i <= 1000; ++i) {
    Key32 out{};
    ASSERT_TRUE(curve25519_shared(k, u, out.data()));
    // u must take the old k before k is overwritten; swapping these two lines would leave both
    // holding out.
    u = k;
    k = out;
    if (i == 1) EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST_F(Primitives, X25519Rfc7748Section6AndSmallOrder) {
  const Key32 alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key32 alice_pub{}, bob_pub{};
  // The public keys come from libsodium directly, so the base-point step is checked apart from
  // curve25519_shared, and then both sides must reach the same secret.
  crypto_scalarmult_curve25519_base(alice_pub.data(), alice.data());
  crypto_scalarmult_curve25519_base(bob_pub.data(), bob.data());
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  std::uint8_t s1[32], s2[32];
  ASSERT_TRUE(curve25519_shared(alice, bob_pub, s1));
  ASSERT_TRUE(curve25519_shared(bob, alice_pub, s2));
  EXPECT_EQ(to_hex(ByteView(s1, 32)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_hex(ByteView(s2, 32)), to_hex(ByteView(s1, 32)));
  // A small-order point gives an all-zero secret, which must be refused rather than used.
  const Key32 zero{};
  // Only the return value carries the refusal, so callers must check it before reading s1.
  EXPECT_FALSE(curve25519_shared(alice, zero, s1));
}

// Hex fields: a 32-byte seed, its public key, the message and the 64-byte signature. The messages
// run from 0 to 1, 2 and 64 bytes, so the empty message and a multi-block message are both
// covered.
struct Rfc8032Case {
  const char *secret, *pub, *msg, *sig;
};
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST_F(Primitives, Ed25519Rfc8032SignsFromTheExpandedKey) {
  for (const auto& c : kRfc8032) {
    const auto seed = from_hex(c.secret);
    // ed25519_sign receives the key pair rather than the seed, so the pair built by
    // ed25519_from_seed must carry everything signing needs to match the published signature.
    const Ed25519KeyPair kp = ed25519_from_seed(seed.data());
    EXPECT_EQ(to_hex(kp.pub), c.pub);
    const auto msg = from_hex(c.msg);
    std::uint8_t sig[64];
    ed25519_sign(kp, msg, sig);
    EXPECT_EQ(to_hex(ByteView(sig, 64)), c.sig);
    EXPECT_TRUE(ed25519_verify(kp.pub.data(), msg, sig));
  }
}

TEST_F(Primitives, Ed25519RejectsNonCanonicalAndAlteredSignatures) {
  const auto& c = kRfc8032[1];
  const auto pub = from_hex(c.pub);
  const auto msg = from_hex(c.msg);
  auto sig = from_hex(c.sig);
  ASSERT_TRUE(ed25519_verify(pub.data(), msg, sig.data()));

  // S + L is the same scalar mod L: a malleable copy that strict verification must refuse.
  static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  auto malleable = sig;
  // Adds the table L to the S half, bytes 32–63, little-endian with carry. A zero final carry
  // proves the sum fit in 256 bits, so only the encoding of S changed.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = malleable[32 + i] + L[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);
  // The low-level call and the base64 verifySignature path both refuse it, while the untouched
  // signature passes the same base64 path, so the refusal comes from S and not from encoding.
  EXPECT_FALSE(ed25519_verify(pub.data(), msg, malleable.data()));
  EXPECT_FALSE(verifySignature(base64_encode(pub), std::string(msg.begin(), msg.end()), base64_encode(malleable)));
  EXPECT_TRUE(verifySignature(base64_encode(pub), std::string(msg.begin(), msg.end()), base64_encode(sig)));

  auto flipped = sig;
  // A single flipped bit in the R half, and a different one-byte message, must each fail.
  flipped[5] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub.data(), msg, flipped.data()));
  std::vector<std::uint8_t> other_msg = {0x73};
  EXPECT_FALSE(ed25519_verify(pub.data(), other_msg, sig.data()));
}

TEST_F(Primitives, VerifySignatureNeverFailsOnGarbage) {
  const Account a = Account::create();
  // Every malformed case must yield false rather than an error or a crash. A 32-byte key takes 43
  // base64 characters and a 64-byte signature takes 86, so each variant here breaks the length,
  // the padding rule or the alphabet.
  const std::string key = a.identityKeys().ed25519;
  const std::string sig = a.sign("hello");
  EXPECT_TRUE(verifySignature(key, "hello", sig));
  EXPECT_FALSE(verifySignature(key, "hello!", sig));
  EXPECT_FALSE(verifySignature("", "hello", sig));
  EXPECT_FALSE(verifySignature(key.substr(1), "hello", sig));
  EXPECT_FALSE(verifySignature(key + "=", "hello", sig));
  EXPECT_FALSE(verifySignature("!!" + key.substr(2), "hello", sig));
  EXPECT_FALSE(verifySignature(key, "hello", ""));
  EXPECT_FALSE(verifySignature(key, "hello", sig.substr(0, 85)));
  EXPECT_FALSE(verifySignature(key, "hello", sig + "AA"));
  EXPECT_FALSE(verifySignature(key, "hello", std::string(86, '@')));
  // The all-zero key is of small order and never a valid signer.
  EXPECT_FALSE(verifySignature(std::string(43, 'A'), "hello", std::string(86, 'A')));
}

TEST_F(Primitives, HkdfRfc5869) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    const char* okm;
  };
  // Inclusive at both ends: range(0x00, 0x0c) gives 13 bytes.
  auto range = [](int from, int to) {
    std::vector<std::uint8_t> v;
    for (int i = from; i <= to; ++i) v.push_back(static_cast<std::uint8_t>(i));
    return v;
  };
  const Case cases[] = {
      {key_bytes(0x0b, 22), range(0x00, 0x0c), range(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {key_bytes(0x0b, 22), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The output length comes from the expected hex: 84 characters in the first case give 42
    // bytes.
    std::vector<std::uint8_t> out(std::string_view(c.okm).size() / 2);
    // The argument order is salt, ikm, info, which differs from the field order in Case.
    hkdf_sha256(c.salt, c.ikm, c.info, out.data(), out.size());
    EXPECT_EQ(to_hex(out), c.okm);
  }
  // A salt of 32 zero bytes and an empty salt give the same key (HMAC pads the key with zeros).
  std::uint8_t a[32], b[32];
  hkdf_sha256(key_bytes(0, 32), key_bytes(7), bytes_of("x"), a, 32);
  hkdf_sha256({}, key_bytes(7), bytes_of("x"), b, 32);
  EXPECT_EQ(to_hex(ByteView(a, 32)), to_hex(ByteView(b, 32)));
}

TEST_F(Primitives, HmacAndShaKnownAnswers) {
  std::uint8_t out[32];
  // The out buffer is reused; each result is compared before the next call overwrites it.
  hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"), out);
  EXPECT_EQ(to_hex(ByteView(out, 32)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  sha256(bytes_of("abc"), out);
  EXPECT_EQ(to_hex(ByteView(out, 32)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Primitives, AesCbcSp80038A) {
  const auto key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
  const auto pt = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const SecureBytes ct = aes256_cbc_encrypt(key.data(), iv.data(), pt);
  ASSERT_EQ(ct.size(), 48u);  // two blocks and a full block of padding
  // Only the first 32 bytes are compared, because the vector covers the two data blocks; the
  // padding block is checked through the round trip.
  EXPECT_EQ(to_hex(ByteView(ct).first(32)), "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
  const auto back = aes256_cbc_decrypt(key.data(), iv.data(), ct);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_hex(*back), to_hex(pt));
}

TEST_F(Primitives, AesCbcRejectsBadPaddingAndLengths) {
  const auto key = key_bytes(1);
  const auto iv = key_bytes(2, 16);
  // Lengths on both sides of, and exactly at, a 16-byte boundary. Each ciphertext is a whole
  // number of blocks and decrypts back to the original length; for example, 16 bytes become 32.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 100u}) {
    std::vector<std::uint8_t> pt(len, 0x41);
    auto ct = aes256_cbc_encrypt(key.data(), iv.data(), pt);
    EXPECT_EQ(ct.size() % 16, 0u);
    auto back = aes256_cbc_decrypt(key.data(), iv.data(), ct);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), len);
  }
  // Raw blocks whose last byte is 0 or above 16, or whose padding bytes differ, are refused.
  std::vector<std::uint8_t> block(16, 0);
  for (std::uint8_t last : {0, 17, 255}) {
    block.assign(16, 3);
    block[15] = last;
    // Encrypt the raw block with a zero-padding-free path: CBC with a block of plaintext then
    // strip the added padding block, leaving exactly one chosen block.
    auto ct = aes256_cbc_encrypt(key.data(), iv.data(), block);
    // Keeping the first block works because the first CBC block depends only on iv and the first
    // plaintext block, so decrypting it alone returns the chosen block, whose last byte is then
    // judged as padding.
    ct.resize(16);
    EXPECT_FALSE(aes256_cbc_decrypt(key.data(), iv.data(), ct)) << int(last);
  }
  block.assign(16, 4);
  block[13] = 5;  // claims four bytes of padding, one of which is wrong
  auto ct = aes256_cbc_encrypt(key.data(), iv.data(), block);
  ct.resize(16);
  EXPECT_FALSE(aes256_cbc_decrypt(key.data(), iv.data(), ct));
  // Fifteen bytes is not a whole block, so it is refused whatever the padding says.
  EXPECT_FALSE(aes256_cbc_decrypt(key.data(), iv.data(), ByteView(ct).first(15)));
}

TEST_F(Primitives, Base64Rfc4648WithoutPadding) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},
                                                       {"foo", "Zm9v"},  {"foob", "Zm9vYg"},  {"fooba", "Zm9vYmE"},
                                                       {"foobar", "Zm9vYmFy"}};
  // Unpadded output grows by 2, 3 or 4 characters for 1, 2 or 3 trailing bytes, and every case
  // must decode back exactly.
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), coded);
    auto back = base64_decode(coded);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // Padding, foreign characters, impossible lengths and non-zero trailing bits ("Zh", "Zm9") are
  // all refused, so every byte string has exactly one accepted encoding.
  // "\xffPYJ": libsodium's decoder alone maps some bytes above 0x7F onto digits.
  for (const char* bad : {"Zg==", "Zm9v=", "Z", "Zh", "Zm9", "Zm9v!", "Zm 9v", "Zm9v\n", "-_8", "\xffPYJ"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // base64_decode_key accepts only 43 characters: 32 bytes need 43 six-bit digits with 2 bits to
  // spare, and those spare bits must be zero.
  EXPECT_FALSE(base64_decode_key(std::string(42, 'A')));
  EXPECT_FALSE(base64_decode_key(std::string(44, 'A')));
  EXPECT_TRUE(base64_decode_key(std::string(43, 'A')));
  EXPECT_FALSE(base64_decode_key(std::string(42, 'A') + "B"));  // non-zero trailing bits
}

// The fast codec for public data must accept and refuse exactly what the constant-time one does.
TEST_F(Primitives, PublicBase64AgreesWithTheConstantTimeCodec) {
  std::vector<std::uint8_t> bytes;
  // Lengths 0 to 69 hit every remainder mod 3 many times; the public encoder must give the same
  // text, and its decoder the same bytes.
  for (std::size_t n = 0; n < 70; ++n) {
    bytes.resize(n);
    random_bytes(bytes.data(), n);
    const std::string coded = base64_encode(bytes);
    EXPECT_EQ(base64_encode_public(bytes), coded);
    const auto back = base64_decode_public(coded);
    ASSERT_TRUE(back);
    EXPECT_EQ(to_hex(*back), to_hex(bytes));
  }
  // Mixes valid digits with padding, url-safe characters, space, newline and a high byte, so
  // random strings exercise both the accept path and the reject path.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-_ !\n\xff";
  std::uint8_t r[8];
  for (int trial = 0; trial < 20000; ++trial) {
    random_bytes(r, sizeof r);
    std::string text;
    // The length is r[0] % 8, from 0 to 7, and each character is chosen by one of the other random
    // bytes.
    for (std::size_t i = 0; i < r[0] % 8; ++i) text += alphabet[r[1 + i % 7] % alphabet.size()];
    const auto slow = base64_decode(text);
    const auto fast = base64_decode_public(text);
    // Comparing has_value first stops the test on disagreement before either result is
    // dereferenced.
    ASSERT_EQ(slow.has_value(), fast.has_value()) << text;
    if (slow) EXPECT_EQ(to_hex(*slow), to_hex(*fast)) << text;
  }
}

TEST_F(Primitives, Utf8Validation) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9t\xc3\xa9", true},              // été
      {"\xe2\x82\xac", true},                   // €
      {"\xf0\x9f\x98\x80", true},               // emoji
      {"\xf4\x8f\xbf\xbf", true},               // U+10FFFF
      {"\x80", false},                          // lone continuation
      {"\xc3", false},                          // truncated
      {"\xc0\xaf", false},                      // overlong '/'
      {"\xe0\x80\xaf", false},                  // overlong
      {"\xed\xa0\x80", false},                  // surrogate
      {"\xf4\x90\x80\x80", false},              // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},          // five-byte form
      {std::string("a\0b", 3), true},           // NUL is a character
  };
  // Failures print the input as hex, because invalid bytes would print unreadably. The NUL case is
  // built with an explicit length, since a plain literal would stop at the NUL.
  for (const auto& [s, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes_of(s)), valid) << to_hex(bytes_of(s));
}

}  // namespace
}  // namespace tovel::crypto

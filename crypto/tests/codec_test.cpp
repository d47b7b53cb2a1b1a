// The message layouts byte for byte, and the decoders' handling of malformed input.
#include "codec.hpp"
#include "test_util.hpp"

namespace tovel::crypto::codec {
namespace {
using namespace test;

// Builds a key whose 32 bytes all equal v, so a decoded key compares whole and the fields beside
// it can be checked by position.
Key32 filled(std::uint8_t v) {
  Key32 k;
  k.fill(v);
  return k;
}

TEST(Codec, OlmMessageLayout) {
  const std::uint8_t ct[3] = {9, 8, 7};
  Bytes m = encode_olm_message(filled(0xAA), 300, ByteView(ct, 3));
  // Version byte, key tag and length, 32 key bytes, counter tag, two counter bytes, ciphertext tag
  // and length, then 3 ciphertext bytes: 43 in all, with no MAC yet.
  ASSERT_EQ(m.size(), 1 + 2 + 32 + 1 + 2 + 2 + 3u);
  EXPECT_EQ(m[0], 3);
  // Tags are field number times 8 plus wire type, so 0x0A is field 1, length-delimited, followed
  // by its length 32.
  EXPECT_EQ(m[1], 0x0A);
  EXPECT_EQ(m[2], 32);
  // 0x10 is field 2 as a varint; 300 gives its low seven bits 0x2C plus the continuation bit,
  // 0xAC, then 300 >> 7 = 0x02.
  EXPECT_EQ(m[35], 0x10);
  EXPECT_EQ(m[36], 0xAC);  // 300 as a varint
  EXPECT_EQ(m[37], 0x02);
  EXPECT_EQ(m[38], 0x22);
  // The decoder takes the trailing 8 bytes as the MAC, which the encoder does not write.
  m.insert(m.end(), 8, 0xEE);  // MAC
  std::string why;
  auto d = decode_olm_message(m, &why);
  ASSERT_TRUE(d) << why;
  EXPECT_EQ(d->counter, 300u);
  EXPECT_EQ(d->ratchet_key, filled(0xAA));
  EXPECT_EQ(to_hex(d->ciphertext), "090807");
  EXPECT_EQ(d->mac.size(), 8u);
  EXPECT_EQ(d->mac_input.size(), m.size() - 8);
}

TEST(Codec, DecodersRejectMalformedInput) {
  const std::uint8_t ct[1] = {1};
  Bytes good = encode_olm_message(filled(1), 1, ByteView(ct, 1));
  good.insert(good.end(), 8, 0);
  std::string why;
  ASSERT_TRUE(decode_olm_message(good, &why));

  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes wrong_version = good;
  wrong_version[0] = 2;
  Bytes short_key = encode_olm_message(filled(1), 1, ByteView(ct, 1));
  short_key[2] = 31;  // length field now disagrees with the layout: the walk ends mid-field
  short_key.insert(short_key.end(), 8, 0);
  // Key and ciphertext fields but no field 2, so a message without a counter is refused.
  Bytes no_counter = {3, 0x0A, 32};
  no_counter.insert(no_counter.end(), 32, 1);
  no_counter.insert(no_counter.end(), {0x22, 1, 5});
  no_counter.insert(no_counter.end(), 8, 0);
  // The four 0xFF bytes fill the low 28 bits and 0x10 << 28 adds 2^32, making the counter 2^32 +
  // 2^28 − 1.
  Bytes huge_counter = {3, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x0A, 32};  // 2^32 + …
  huge_counter.insert(huge_counter.end(), 32, 1);
  huge_counter.insert(huge_counter.end(), {0x22, 1, 5});
  huge_counter.insert(huge_counter.end(), 8, 0);
  // Twelve bytes with the continuation bit set carry 84 bits, more than any 64-bit varint holds.
  Bytes endless_varint = {3, 0x10};
  endless_varint.insert(endless_varint.end(), 12, 0xFF);
  endless_varint.insert(endless_varint.end(), 8, 0);
  // 0x0D is field 1 with wire type 5, which the decoder refuses.
  Bytes bad_wire_type = {3, 0x0D, 1, 2, 3, 4};
  bad_wire_type.insert(bad_wire_type.end(), 8, 0);
  // Field 4 claims 0x7F = 127 bytes while only one precedes the MAC.
  Bytes overlong_field = {3, 0x22, 0x7F, 1};
  overlong_field.insert(overlong_field.end(), 8, 0);

  const Case cases[] = {{"empty", {}},
                        {"mac only", Bytes(8, 0)},
                        {"wrong version", wrong_version},
                        {"short key", short_key},
                        {"no counter", no_counter},
                        {"counter above 32 bits", huge_counter},
                        {"endless varint", endless_varint},
                        {"unsupported wire type", bad_wire_type},
                        {"field longer than input", overlong_field}};
  for (const auto& c : cases) EXPECT_FALSE(decode_olm_message(c.bytes, &why)) << c.name;
}

TEST(Codec, UnknownFieldsAreSkipped) {
  // 0x28 is field 5 holding varint 5; 0x32 is field 6 with two length-delimited bytes.
  Bytes m = {3, 0x28, 0x05, 0x32, 0x02, 0xAB, 0xCD};  // unknown varint field 5, unknown bytes field 6
  const Bytes rest = encode_olm_message(filled(2), 7, Bytes{1, 2});
  // Dropping the encoder's version byte places its fields after the unknown ones.
  m.insert(m.end(), rest.begin() + 1, rest.end());
  m.insert(m.end(), 8, 0);
  std::string why;
  auto d = decode_olm_message(m, &why);
  ASSERT_TRUE(d) << why;
  EXPECT_EQ(d->counter, 7u);
}

TEST(Codec, PreKeyMessageLayout) {
  const Bytes inner = {0xDE, 0xAD};
  const Bytes m = encode_pre_key_message(filled(1), filled(2), filled(3), inner);
  ASSERT_EQ(m.size(), 1 + 3 * 34 + 2 + 2u);
  // Fields 1 to 4, each length-delimited, start 34 bytes apart.
  EXPECT_EQ(m[1], 0x0A);
  EXPECT_EQ(m[35], 0x12);
  EXPECT_EQ(m[69], 0x1A);
  EXPECT_EQ(m[103], 0x22);
  std::string why;
  auto d = decode_pre_key_message(m, &why);
  ASSERT_TRUE(d) << why;
  EXPECT_EQ(d->one_time_key, filled(1));
  EXPECT_EQ(d->base_key, filled(2));
  EXPECT_EQ(d->identity_key, filled(3));
  EXPECT_EQ(to_hex(d->message), "dead");
  // Every proper prefix, even the empty one, is refused; this layout carries no MAC.
  for (std::size_t cut = 0; cut < m.size(); ++cut) {
    EXPECT_FALSE(decode_pre_key_message(ByteView(m).first(cut), &why)) << cut;
  }
}

TEST(Codec, MegolmMessageLayout) {
  // Four 0xFF bytes carry the low 28 bits of 0xFFFFFFFF and the final 0x0F its top four.
  Bytes m = encode_megolm_message(0xFFFFFFFFu, Bytes(16, 7));
  EXPECT_EQ(to_hex(ByteView(m).first(7)), "0308ffffffff0f");
  m.insert(m.end(), 8, 0x11);
  m.insert(m.end(), 64, 0x22);
  std::string why;
  auto d = decode_megolm_message(m, &why);
  ASSERT_TRUE(d) << why;
  EXPECT_EQ(d->index, 0xFFFFFFFFu);
  EXPECT_EQ(d->ciphertext.size(), 16u);
  EXPECT_EQ(d->mac[0], 0x11);
  EXPECT_EQ(d->signature[0], 0x22);
  // signature_input stops before the signature and so includes the MAC; mac_input stops before
  // both.
  EXPECT_EQ(d->signature_input.size(), m.size() - 64);
  EXPECT_EQ(d->mac_input.size(), m.size() - 72);
  // 72 bytes are only MAC and signature, leaving no message, so decoding fails.
  EXPECT_FALSE(decode_megolm_message(ByteView(m).first(72), &why));
}

}  // namespace
}  // namespace tovel::crypto::codec

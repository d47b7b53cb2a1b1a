// Megolm against libolm: sessions made by either side decrypt on the other, from the session key
// and from exported keys at later indexes; exports agree byte for byte at any index.
#include "libolm.hpp"
#include "pickle.hpp"
#include "primitives.hpp"
#include "test_util.hpp"

namespace tovel::crypto {
namespace {
using namespace test;

class MegolmInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initialise()); }
};

TEST_F(MegolmInterop, LibolmSenderOurReceiver) {
  libolm::GroupOut out;
  const std::string key_at_0 = out.sessionKey();
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(out.encrypt("message " + std::to_string(i) + " ✓"));
  const std::string key_at_20 = out.sessionKey();

  InboundGroupSession in = take(InboundGroupSession::fromSessionKey(key_at_0));
  EXPECT_EQ(in.sessionId(), out.id());
  for (int i : {0, 19, 7, 7, 1}) {
    const GroupDecryption d = take(in.decrypt(sent[i]));
    EXPECT_EQ(d.plaintext, "message " + std::to_string(i) + " ✓");
    EXPECT_EQ(d.messageIndex, static_cast<std::uint32_t>(i));
  }
  InboundGroupSession late = take(InboundGroupSession::fromSessionKey(key_at_20));
  EXPECT_EQ(late.firstKnownIndex(), 20u);
  EXPECT_EQ(error_of(late.decrypt(sent[19])), "could not decrypt: unknown message index");
  EXPECT_EQ(take(late.decrypt(out.encrypt("twenty"))).messageIndex, 20u);

  // Our export at a later index, imported by libolm, reads from there on only.
  const std::string exported = *in.exportAt(12);
  std::string err, plain;
  std::uint32_t index = 0;
  auto theirs = libolm::GroupIn::import(exported, &err);
  ASSERT_TRUE(theirs) << err;
  EXPECT_EQ(theirs->firstKnownIndex(), 12u);
  EXPECT_FALSE(theirs->decrypt(sent[11], &plain, &index));
  ASSERT_TRUE(theirs->decrypt(sent[15], &plain, &index)) << plain;
  EXPECT_EQ(plain, "message 15 ✓");
}

TEST_F(MegolmInterop, OurSenderLibolmReceiver) {
  GroupSession out = GroupSession::create();
  std::string err, plain;
  std::uint32_t index = 0;
  auto theirs = libolm::GroupIn::fromSessionKey(out.sessionKey(), &err);
  ASSERT_TRUE(theirs) << err;
  EXPECT_EQ(theirs->id(), out.sessionId());
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) sent.push_back(take(out.encrypt(std::string(static_cast<std::size_t>(i), 'x'))));
  for (int i : {0, 299, 255, 256, 1}) {
    ASSERT_TRUE(theirs->decrypt(sent[i], &plain, &index)) << plain;
    EXPECT_EQ(plain.size(), static_cast<std::size_t>(i));
    EXPECT_EQ(index, static_cast<std::uint32_t>(i));
  }
  // libolm's export at a later index, imported here.
  InboundGroupSession ours = take(InboundGroupSession::import(theirs->exportAt(200)));
  EXPECT_EQ(ours.firstKnownIndex(), 200u);
  EXPECT_EQ(ours.sessionId(), out.sessionId());
  EXPECT_EQ(error_of(ours.decrypt(sent[199])), "could not decrypt: unknown message index");
  EXPECT_EQ(take(ours.decrypt(sent[250])).plaintext.size(), 250u);
  // A session key taken at index 300 gives libolm the same first index.
  auto late = libolm::GroupIn::fromSessionKey(out.sessionKey(), &err);
  ASSERT_TRUE(late) << err;
  EXPECT_EQ(late->firstKnownIndex(), 300u);
  // A damaged session key is refused by both.
  std::string bad = out.sessionKey();
  bad[50] = bad[50] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(libolm::GroupIn::fromSessionKey(bad, &err));
  EXPECT_FALSE(InboundGroupSession::fromSessionKey(bad).ok());
}

TEST_F(MegolmInterop, ExportsAgreeAtAnyIndex) {
  libolm::GroupOut out;
  const std::string key = out.sessionKey();
  InboundGroupSession ours = take(InboundGroupSession::fromSessionKey(key));
  std::string err;
  auto theirs = libolm::GroupIn::fromSessionKey(key, &err);
  ASSERT_TRUE(theirs) << err;
  // libolm compares indexes modulo 2^32 and so reaches at most 2^31 − 1 ahead; within that
  // window the two must agree exactly. Ours also reaches further (our senders never wrap).
  for (std::uint32_t i : {0u, 1u, 255u, 256u, 65535u, 65536u, 0x00FFFFFFu, 0x01000000u, 0x12345678u, 0x7FFFFFFFu}) {
    EXPECT_EQ(*ours.exportAt(i), theirs->exportAt(i)) << i;
  }
  EXPECT_EQ(theirs->exportAt(0xFFFFFFFFu), "");
  EXPECT_TRUE(ours.exportAt(0xFFFFFFFFu).has_value());
  // From a late starting point the same holds, including the reach back to the start that an
  // import at index 0x01020304 must refuse.
  InboundGroupSession mid = take(InboundGroupSession::import(*ours.exportAt(0x01020304u)));
  auto mid_theirs = libolm::GroupIn::import(theirs->exportAt(0x01020304u), &err);
  ASSERT_TRUE(mid_theirs) << err;
  EXPECT_FALSE(mid.exportAt(0x01020303u).has_value());
  EXPECT_EQ(mid_theirs->exportAt(0x01020303u), "");
  for (std::uint32_t i : {0x01020304u, 0x010203FFu, 0x01030000u, 0x02000000u, 0x81020303u}) {
    EXPECT_EQ(*mid.exportAt(i), mid_theirs->exportAt(i)) << i;
  }
}

// libolm writes a message at index 2^32−1 when its outbound state is there; ours reads it.
TEST_F(MegolmInterop, MessageAtTheLastIndex) {
  const std::string pickle_key(32, 'k');
  pickle::Writer w;
  w.u32(1);
  std::array<std::uint8_t, 128> ratchet{};
  random_bytes(ratchet.data(), ratchet.size());
  w.bytes(ratchet);
  w.u32(0xFFFFFFFFu);
  const Ed25519KeyPair kp = ed25519_generate();
  w.bytes(kp.pub);
  w.bytes(kp.priv);
  std::string err;
  auto out = libolm::GroupOut::unpickle(pickle::seal(w.data(), bytes_of(pickle_key)), pickle_key, &err);
  ASSERT_TRUE(out) << err;
  EXPECT_EQ(out->index(), 0xFFFFFFFFu);
  InboundGroupSession in = take(InboundGroupSession::fromSessionKey(out->sessionKey()));
  EXPECT_EQ(in.firstKnownIndex(), 0xFFFFFFFFu);
  const GroupDecryption d = take(in.decrypt(out->encrypt("the very last")));
  EXPECT_EQ(d.messageIndex, 0xFFFFFFFFu);
  EXPECT_EQ(d.plaintext, "the very last");
}

TEST_F(MegolmInterop, InvalidUtf8FromLibolmIsRefused) {
  libolm::GroupOut out;
  InboundGroupSession in = take(InboundGroupSession::fromSessionKey(out.sessionKey()));
  EXPECT_EQ(error_of(in.decrypt(out.encrypt("caf\xe9"))), "plaintext is not valid UTF-8");
  EXPECT_EQ(take(in.decrypt(out.encrypt("café"))).messageIndex, 1u);
}

}  // namespace
}  // namespace tovel::crypto

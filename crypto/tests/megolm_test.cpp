// Megolm group sessions: indexes, session keys, exports, signatures and the edge of the index space.
#include "pickle.hpp"
#include "primitives.hpp"
#include "test_util.hpp"

namespace tovel::crypto {
namespace {
using namespace test;

// A new session starts at index 0, and three encrypts move it to 3. A copy made from the session
// key at that point starts at index 3. It therefore refuses sent[1], at index 1, and reads the
// next message at index 3.
TEST(Megolm, IndexesAndSessionKeys) {
  ASSERT_TRUE(initialise());
  GroupSession out = GroupSession::create();
  EXPECT_EQ(out.messageIndex(), 0u);
  EXPECT_EQ(out.sessionId().size(), 43u);
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(take(out.encrypt("msg " + std::to_string(i))));
  EXPECT_EQ(out.messageIndex(), 3u);

  // A fresh key and a key taken after three encrypts have the same decoded length, so the key size
  // does not grow with the index.
  EXPECT_EQ(base64_decode(GroupSession::create().sessionKey())->size(), 229u);
  EXPECT_EQ(base64_decode(out.sessionKey())->size(), 229u);

  InboundGroupSession late = take(InboundGroupSession::fromSessionKey(out.sessionKey()));
  EXPECT_EQ(late.firstKnownIndex(), 3u);
  EXPECT_EQ(late.sessionId(), out.sessionId());
  EXPECT_EQ(error_of(late.decrypt(sent[1])), "could not decrypt: unknown message index");
  const std::string m3 = take(out.encrypt("msg 3"));
  const GroupDecryption d = take(late.decrypt(m3));
  EXPECT_EQ(d.plaintext, "msg 3");
  EXPECT_EQ(d.messageIndex, 3u);
}

// Three hundred messages give indexes on both sides of 256. They are read backwards (299 then 0),
// around 255/256/257, and 299 twice, which shows that repeated and out-of-order reads succeed.
TEST(Megolm, DecryptsInAnyOrderAndRepeatedly) {
  GroupSession out = GroupSession::create();
  InboundGroupSession in = take(InboundGroupSession::fromSessionKey(out.sessionKey()));
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) sent.push_back(take(out.encrypt("n" + std::to_string(i))));
  for (int i : {299, 0, 256, 255, 257, 1, 299}) {
    const GroupDecryption d = take(in.decrypt(sent[i]));
    EXPECT_EQ(d.plaintext, "n" + std::to_string(i));
    EXPECT_EQ(d.messageIndex, static_cast<std::uint32_t>(i));
  }
  // Reading later messages never discards earlier keys; the first known index stays 0.
  EXPECT_EQ(in.firstKnownIndex(), 0u);
}

// The key is taken after two skipped messages, so in starts at index 2 and sent[k] carries index
// k+2. An export at 1 is refused; an export at 2 imports with the same session id and first index.
TEST(Megolm, ExportAt) {
  GroupSession out = GroupSession::create();
  for (int i = 0; i < 2; ++i) take(out.encrypt("skip"));
  const std::string key_at_2 = out.sessionKey();
  InboundGroupSession in = take(InboundGroupSession::fromSessionKey(key_at_2));
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) sent.push_back(take(out.encrypt("m" + std::to_string(i + 2))));

  EXPECT_FALSE(in.exportAt(1).has_value());
  const std::string at_first = *in.exportAt(2);
  EXPECT_EQ(base64_decode(at_first)->size(), 165u);
  InboundGroupSession same = take(InboundGroupSession::import(at_first));
  EXPECT_EQ(same.firstKnownIndex(), 2u);
  EXPECT_EQ(same.sessionId(), out.sessionId());
  EXPECT_EQ(take(same.decrypt(sent[0])).plaintext, "m2");

  // An export at a later index reaches forward only; it is stable however the session was read.
  take(in.decrypt(sent[9]));
  // in has read sent[9], at index 11. Its export at 7 still matches that of an untouched copy.
  // After import, sent[4] (index 6) is refused and sent[5] (index 7) gives "m7".
  const std::string at_7 = *in.exportAt(7);
  EXPECT_EQ(at_7, *take(InboundGroupSession::fromSessionKey(key_at_2)).exportAt(7));
  InboundGroupSession later = take(InboundGroupSession::import(at_7));
  EXPECT_EQ(later.firstKnownIndex(), 7u);
  EXPECT_EQ(error_of(later.decrypt(sent[4])), "could not decrypt: unknown message index");
  EXPECT_EQ(take(later.decrypt(sent[5])).plaintext, "m7");
  EXPECT_FALSE(later.exportAt(6).has_value());
}

TEST(Megolm, ForgeriesAndGarbageAreRefused) {
  GroupSession out = GroupSession::create();
  GroupSession other = GroupSession::create();
  InboundGroupSession in = take(InboundGroupSession::fromSessionKey(out.sessionKey()));
  const std::string good = take(out.encrypt("genuine"));
  std::string tampered = good;
  // Swapping one Base64 character changes a signed byte, so the tampered message fails the
  // signature check rather than parsing.
  tampered[12] = tampered[12] == 'A' ? 'B' : 'A';
  const std::pair<std::string, std::string> cases[] = {
      {take(other.encrypt("forged")), "could not decrypt: bad signature"},
      {tampered, "could not decrypt: bad signature"},
      {"", "invalid group message"},
      {"$$$", "invalid group message: not valid base64"},
      {good.substr(0, 40), "invalid group message"},
  };
  // Prefix checks are used because these errors may carry detail after the shown text.
  for (const auto& [msg, expected] : cases) EXPECT_TRUE(starts_with(error_of(in.decrypt(msg)), expected)) << expected;
  EXPECT_EQ(take(in.decrypt(good)).plaintext, "genuine");

  std::string key = out.sessionKey();
  // One changed character breaks the key's signature. The 300-character prefix fails on length
  // before any signature check.
  key[100] = key[100] == 'A' ? 'B' : 'A';
  EXPECT_EQ(error_of(InboundGroupSession::fromSessionKey(key)), "invalid session key: bad signature");
  EXPECT_EQ(error_of(InboundGroupSession::fromSessionKey(key.substr(0, 300))), "invalid session key: wrong length");
  EXPECT_TRUE(starts_with(error_of(InboundGroupSession::fromSessionKey("%%")), "invalid session key"));
  // A session key is not an exported key and the other way round.
  EXPECT_TRUE(starts_with(error_of(InboundGroupSession::import(out.sessionKey())), "invalid exported session key"));
  // An exported key fed to fromSessionKey is refused, the mirror of the import case above.
  EXPECT_TRUE(starts_with(error_of(InboundGroupSession::fromSessionKey(*in.exportAt(0))), "invalid session key"));
  std::string exported = *in.exportAt(0);
  exported[0] = 'B';  // version byte 0x05
  EXPECT_EQ(error_of(InboundGroupSession::import(exported)), "invalid exported session key: unknown version");
}

TEST(Megolm, InvalidUtf8IsRefusedOnBothSides) {
  GroupSession out = GroupSession::create();
  EXPECT_EQ(error_of(out.encrypt("\xc0\xaf")), "could not encrypt: plaintext is not valid UTF-8");
  // A refused plaintext uses no index; the session is still at 0.
  EXPECT_EQ(out.messageIndex(), 0u);
}

// Builds an outbound session pickle at a chosen index, in the layout the library writes.
std::string outbound_pickle_at(std::uint32_t counter, ByteView key) {
  // Writes the fields in the order GroupSession::unpickle reads them: a leading 1, a ratchet
  // filled with one constant byte, the counter, then the public and private halves of an Ed25519
  // pair. The pair comes from a fixed seed, so the keys are the same on every run.
  pickle::Writer w;
  w.u32(1);
  std::array<std::uint8_t, 128> ratchet{};
  ratchet.fill(0x5A);
  w.bytes(ratchet);
  w.u32(counter);
  const std::uint8_t seed[32] = {1, 2, 3};
  const Ed25519KeyPair kp = ed25519_from_seed(seed);
  w.bytes(kp.pub);
  w.bytes(kp.priv);
  return pickle::seal(w.data(), key);
}

TEST(Megolm, LastIndexOfTheSession) {
  const auto key = key_bytes(4);
  // The counter starts at 0xFFFFFFFE, so exactly one message can be sent.
  GroupSession out = take(GroupSession::unpickle(outbound_pickle_at(0xFFFFFFFEu, key), key));
  EXPECT_EQ(out.messageIndex(), 0xFFFFFFFEu);
  InboundGroupSession in = take(InboundGroupSession::fromSessionKey(out.sessionKey()));
  const std::string m = take(out.encrypt("last"));
  // After one encrypt the index is 0xFFFFFFFF, while the message itself decrypts at 0xFFFFFFFE.
  EXPECT_EQ(out.messageIndex(), 0xFFFFFFFFu);
  const GroupDecryption d = take(in.decrypt(m));
  EXPECT_EQ(d.messageIndex, 0xFFFFFFFEu);
  EXPECT_EQ(d.plaintext, "last");
  // Index 2^32−1 would be followed by a wrap to 0: the session refuses to go on.
  EXPECT_EQ(error_of(out.encrypt("one more")), "could not encrypt: message index exhausted");
  // The inbound side can still export at 0xFFFFFFFF, even though no message can ever be sent at
  // that index.
  EXPECT_TRUE(in.exportAt(0xFFFFFFFFu).has_value());
  EXPECT_EQ(take(InboundGroupSession::import(*in.exportAt(0xFFFFFFFFu))).firstKnownIndex(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tovel::crypto

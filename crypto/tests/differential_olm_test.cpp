// Olm against libolm: sessions opened by either side, messages both ways, out of order, skipped
// up to the limit, replays, pre-key matching and signatures.
#include "libolm.hpp"
#include "olm_helpers.hpp"

namespace tovel::crypto {
namespace {
using namespace test;

class OlmInterop : public ::testing::Test {
 protected:
  // Initialises the library once, before any test of the suite runs.
  static void SetUpTestSuite() { ASSERT_TRUE(initialise()); }
};

// The first entry of libolm's one-time key listing, the key our side opens sessions to.
std::string first_libolm_key(libolm::Account& a) { return first_key(a.oneTimeKeys()); }

TEST_F(OlmInterop, OursOpensToLibolm) {
  Account ours = Account::create();
  libolm::Account theirs;
  theirs.generateOneTimeKeys(1);
  const std::string otk = first_libolm_key(theirs);
  // Marking the keys published does not remove them; the key is still there for the inbound
  // session below.
  theirs.markKeysAsPublished();

  Session s = take(ours.createOutboundSession(theirs.curve25519(), otk));
  const EncryptedOlm m0 = take(s.encrypt("hello libolm"));
  const EncryptedOlm m1 = take(s.encrypt("second pre-key"));
  // Until a reply arrives every message is a pre-key message, type 0, m1 included.
  ASSERT_EQ(m0.messageType, 0);
  std::string err;
  auto t = libolm::Session::inbound(theirs, ours.identityKeys().curve25519, m0.body, &err);
  ASSERT_TRUE(t) << err;
  EXPECT_TRUE(t->matches(ours.identityKeys().curve25519, m0.body));
  // m1 was sent on the same session before any reply, so it matches as well.
  EXPECT_TRUE(t->matches(ours.identityKeys().curve25519, m1.body));
  std::string plain;
  ASSERT_TRUE(t->decrypt(0, m0.body, &plain)) << plain;
  EXPECT_EQ(plain, "hello libolm");
  ASSERT_TRUE(t->decrypt(0, m1.body, &plain)) << plain;
  EXPECT_EQ(plain, "second pre-key");
  // Both sides derive the same session id from the exchange.
  EXPECT_EQ(t->id(), s.sessionId());
  // libolm consumed its one-time key; a replay of the pre-key cannot open another session there.
  EXPECT_FALSE(libolm::Session::inbound(theirs, ours.identityKeys().curve25519, m0.body, &err));

  // Ping-pong with a new ratchet step on every turn.
  for (int i = 0; i < 6; ++i) {
    const libolm::Encrypted reply = t->encrypt("reply " + std::to_string(i));
    // libolm has received, so its replies are normal messages; once we decrypt one, our messages
    // become normal too.
    EXPECT_EQ(reply.type, 1);
    EXPECT_EQ(take(s.decrypt(reply.type, reply.body)), "reply " + std::to_string(i));
    const EncryptedOlm next = take(s.encrypt("next " + std::to_string(i)));
    EXPECT_EQ(next.messageType, 1);
    ASSERT_TRUE(t->decrypt(next.messageType, next.body, &plain)) << plain;
    EXPECT_EQ(plain, "next " + std::to_string(i));
  }
}

TEST_F(OlmInterop, LibolmOpensToOurs) {
  Account ours = Account::create();
  ours.generateOneTimeKeys(5);
  const std::string otk = first_key(ours.oneTimeKeys());
  ours.markKeysAsPublished();
  libolm::Account theirs;
  auto t = libolm::Session::outbound(theirs, ours.identityKeys().curve25519, otk);
  const libolm::Encrypted m0 = t->encrypt("from libolm");
  const libolm::Encrypted m1 = t->encrypt("another pre-key");
  ASSERT_EQ(m0.type, 0);

  // A pre-key checked against a stranger's identity key fails, and the count below shows it
  // consumed no key.
  EXPECT_TRUE(starts_with(error_of(ours.createInboundSession(Account::create().identityKeys().curve25519, m0.body)),
                          "could not create inbound session"));
  InboundCreation c = take(ours.createInboundSession(theirs.curve25519(), m0.body));
  EXPECT_EQ(c.plaintext(), "from libolm");
  // Five generated keys, less the one m0 named, leave four.
  EXPECT_EQ(ours.storedOneTimeKeyCount(), 4u);
  Session s = take(c.takeSession());
  EXPECT_EQ(s.sessionId(), t->id());
  EXPECT_TRUE(take(s.matchesPreKey(theirs.curve25519(), m0.body)));
  EXPECT_TRUE(take(s.matchesPreKey(theirs.curve25519(), m1.body)));
  // Matching includes the sender's identity key, so our own key does not match.
  EXPECT_FALSE(take(s.matchesPreKey(ours.identityKeys().curve25519, m1.body)));
  EXPECT_EQ(take(s.decrypt(0, m1.body)), "another pre-key");
  EXPECT_TRUE(starts_with(error_of(s.decrypt(0, m1.body)), "could not decrypt"));  // replay

  const EncryptedOlm reply = take(s.encrypt("answer"));
  EXPECT_EQ(reply.messageType, 1);
  std::string plain;
  ASSERT_TRUE(t->decrypt(1, reply.body, &plain)) << plain;
  EXPECT_EQ(plain, "answer");
  // After our reply libolm has received, so its next message is type 1.
  EXPECT_TRUE(t->hasReceived());
  const libolm::Encrypted normal = t->encrypt("now normal");
  EXPECT_EQ(normal.type, 1);
  EXPECT_EQ(take(s.decrypt(1, normal.body)), "now normal");
}

// Both directions: messages delivered out of order, replays refused, skipped up to the limits.
TEST_F(OlmInterop, OrderingGapsAndReplaysBothWays) {
  Account ours = Account::create();
  libolm::Account theirs;
  theirs.generateOneTimeKeys(1);
  Session s = take(ours.createOutboundSession(theirs.curve25519(), first_libolm_key(theirs)));
  std::string err, plain;
  auto t = libolm::Session::inbound(theirs, ours.identityKeys().curve25519, take(s.encrypt("open")).body, &err);
  ASSERT_TRUE(t) << err;
  // A second pre-key message and an acknowledgement leave both sides sending normal messages.
  ASSERT_TRUE(t->decrypt(0, take(s.encrypt("x")).body, &plain));
  take(s.decrypt(1, t->encrypt("ack").body));

  // libolm → ours.
  std::vector<libolm::Encrypted> from_them;
  for (int i = 0; i < 45; ++i) from_them.push_back(t->encrypt("t" + std::to_string(i)));
  // 44 arrives first, so 0…43 are skipped and the keys of the newest 40 (4…43) are kept.
  for (int i : {44, 4, 10, 5, 43}) EXPECT_EQ(take(s.decrypt(1, from_them[i].body)), "t" + std::to_string(i));
  EXPECT_TRUE(starts_with(error_of(s.decrypt(1, from_them[4].body)), "could not decrypt"));  // replay
  EXPECT_TRUE(starts_with(error_of(s.decrypt(1, from_them[3].body)), "could not decrypt"));  // not kept
  // 6 lies within 4…43 and has not been used, so its kept key still decrypts.
  EXPECT_EQ(take(s.decrypt(1, from_them[6].body)), "t6");

  // ours → libolm, on a fresh chain.
  std::vector<EncryptedOlm> from_us;
  for (int i = 0; i < 2002; ++i) from_us.push_back(take(s.encrypt("o" + std::to_string(i))));
  EXPECT_FALSE(t->decrypt(1, from_us[2001].body, &plain));  // more than 2000 ahead on a new chain
  // Index 2000 skips exactly 2000 messages, which libolm still allows.
  ASSERT_TRUE(t->decrypt(1, from_us[2000].body, &plain)) << plain;
  EXPECT_EQ(plain, "o2000");
  // 1990 is among the skipped-message keys libolm kept.
  ASSERT_TRUE(t->decrypt(1, from_us[1990].body, &plain)) << plain;
  EXPECT_FALSE(t->decrypt(1, from_us[1990].body, &plain));  // replay
  EXPECT_FALSE(t->decrypt(1, from_us[0].body, &plain));    // not kept

  // libolm → ours on a fresh chain, far ahead.
  std::vector<libolm::Encrypted> far;
  for (int i = 0; i < 2002; ++i) far.push_back(t->encrypt("f" + std::to_string(i)));
  // Index 2001 on a fresh chain also exceeds our limit of 2000 skipped messages.
  EXPECT_EQ(error_of(s.decrypt(1, far[2001].body)), "could not decrypt: message is too far ahead");
  EXPECT_EQ(take(s.decrypt(1, far[2000].body)), "f2000");
  // Skipping 0…1999 keeps only the newest 40 keys, 1960…1999, so 1961 still decrypts.
  EXPECT_EQ(take(s.decrypt(1, far[1961].body)), "f1961");
}

TEST_F(OlmInterop, FallbackKeysAndInvalidUtf8FromLibolm) {
  Account ours = Account::create();
  ours.generateFallbackKey();
  const std::string fallback = first_key(ours.fallbackKey());
  libolm::Account theirs;
  // libolm opens to our fallback key instead of a one-time key.
  auto t = libolm::Session::outbound(theirs, ours.identityKeys().curve25519, fallback);
  const libolm::Encrypted m0 = t->encrypt("to the fallback key");
  InboundCreation c = take(ours.createInboundSession(theirs.curve25519(), m0.body));
  Session s = take(c.takeSession());
  EXPECT_TRUE(take(s.matchesPreKey(theirs.curve25519(), m0.body)));
  const libolm::Encrypted bad = t->encrypt("\xff\xfe");
  EXPECT_EQ(error_of(s.decrypt(bad.type, bad.body)), "plaintext is not valid UTF-8");
  // The failed decryption did not advance the session: the next message still decrypts.
  const libolm::Encrypted fine = t->encrypt("fine");
  EXPECT_EQ(take(s.decrypt(fine.type, fine.body)), "fine");

  // The fallback key accepts a second session; \xc3 is a lead byte with no continuation, so
  // inbound creation fails on the plaintext.
  auto t2 = libolm::Session::outbound(theirs, ours.identityKeys().curve25519, fallback);
  EXPECT_EQ(error_of(ours.createInboundSession(theirs.curve25519(), t2->encrypt("\xc3").body)),
            "plaintext is not valid UTF-8");
}

TEST_F(OlmInterop, LibolmFallbackKeyReachesOurs) {
  Account ours = Account::create();
  libolm::Account theirs;
  theirs.generateFallbackKey();
  const std::string fallback = first_key(theirs.fallbackKey());
  // Our side opens to libolm's fallback key in the same way.
  Session s = take(ours.createOutboundSession(theirs.curve25519(), fallback));
  const EncryptedOlm m = take(s.encrypt("fallback"));
  std::string err, plain;
  auto t = libolm::Session::inbound(theirs, ours.identityKeys().curve25519, m.body, &err);
  ASSERT_TRUE(t) << err;
  ASSERT_TRUE(t->decrypt(0, m.body, &plain));
  EXPECT_EQ(plain, "fallback");
}

TEST_F(OlmInterop, SignaturesAgree) {
  Account ours = Account::create();
  libolm::Account theirs;
  const std::string text = "{\"key\":\"abc\",\"ü\":1}";
  // Each side verifies the other's Ed25519 signature; a trailing space changes the signed text, so
  // verification fails.
  EXPECT_TRUE(verifySignature(theirs.ed25519(), text, theirs.sign(text)));
  EXPECT_FALSE(verifySignature(theirs.ed25519(), text + " ", theirs.sign(text)));
  EXPECT_TRUE(libolm::verify(ours.identityKeys().ed25519, text, ours.sign(text)));
  EXPECT_FALSE(libolm::verify(ours.identityKeys().ed25519, text + " ", ours.sign(text)));
}

}  // namespace
}  // namespace tovel::crypto

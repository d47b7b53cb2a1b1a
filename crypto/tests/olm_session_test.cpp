// Olm sessions: message types, ordering, gaps, replays, errors and pre-key matching.
#include "olm_helpers.hpp"

namespace tovel::crypto {
namespace {
using namespace test;

TEST(OlmSession, PreKeyUntilAnsweredThenNormalMessages) {
  Pair p;
  establish(p);
  // Alice keeps sending pre-key messages until she hears back; Bob's session reads them.
  const EncryptedOlm second = take(p.a->encrypt("second"));
  EXPECT_EQ(second.messageType, 0);
  EXPECT_EQ(take(p.b->decrypt(0, second.body)), "second");

  const EncryptedOlm reply = take(p.b->encrypt("reply"));
  EXPECT_EQ(reply.messageType, 1);
  EXPECT_EQ(take(p.a->decrypt(1, reply.body)), "reply");
  EXPECT_TRUE(p.a->hasReceivedMessage());
  for (int round = 0; round < 5; ++round) {
    const EncryptedOlm ma = take(p.a->encrypt("ping " + std::to_string(round)));
    EXPECT_EQ(ma.messageType, 1);
    EXPECT_EQ(take(p.b->decrypt(1, ma.body)), "ping " + std::to_string(round));
    const EncryptedOlm mb = take(p.b->encrypt("pong " + std::to_string(round)));
    EXPECT_EQ(take(p.a->decrypt(1, mb.body)), "pong " + std::to_string(round));
  }
  EXPECT_EQ(take(p.b->decrypt(1, take(p.a->encrypt("")).body)), "");
}

TEST(OlmSession, OutOfOrderAndReplay) {
  Pair p;
  establish(p);
  take(p.a->decrypt(1, take(p.b->encrypt("ack")).body));
  std::vector<EncryptedOlm> sent;
  for (int i = 0; i < 6; ++i) sent.push_back(take(p.a->encrypt("m" + std::to_string(i))));
  for (int i : {5, 1, 3, 0, 4, 2}) EXPECT_EQ(take(p.b->decrypt(1, sent[i].body)), "m" + std::to_string(i));
  for (int i : {0, 2, 5}) {
    EXPECT_EQ(error_of(p.b->decrypt(1, sent[i].body)), "could not decrypt: message key already used or not kept");
  }
  // A replayed pre-key message is refused as well.
  Pair q;
  q.bob.generateOneTimeKeys(1);
  q.a = take(q.alice.createOutboundSession(q.bob.identityKeys().curve25519, first_key(q.bob.oneTimeKeys())));
  const EncryptedOlm first = take(q.a->encrypt("once"));
  InboundCreation c = take(q.bob.createInboundSession(q.alice.identityKeys().curve25519, first.body));
  Session b = take(c.takeSession());
  EXPECT_TRUE(starts_with(error_of(b.decrypt(0, first.body)), "could not decrypt"));
}

TEST(OlmSession, SkippedMessagesUpToTheLimit) {
  Pair p;
  establish(p);
  take(p.a->decrypt(1, take(p.b->encrypt("ack")).body));
  // A new chain may start at most 2000 messages ahead.
  std::vector<EncryptedOlm> sent;
  for (int i = 0; i <= 2001; ++i) sent.push_back(take(p.a->encrypt(std::to_string(i))));
  EXPECT_EQ(error_of(p.b->decrypt(1, sent[2001].body)), "could not decrypt: message is too far ahead");
  EXPECT_EQ(take(p.b->decrypt(1, sent[2000].body)), "2000");
  // Of the skipped messages, the newest 40 keys are kept.
  EXPECT_EQ(take(p.b->decrypt(1, sent[1999].body)), "1999");
  EXPECT_EQ(take(p.b->decrypt(1, sent[1960].body)), "1960");
  EXPECT_TRUE(starts_with(error_of(p.b->decrypt(1, sent[1959].body)), "could not decrypt"));
  EXPECT_TRUE(starts_with(error_of(p.b->decrypt(1, sent[0].body)), "could not decrypt"));
  EXPECT_EQ(take(p.b->decrypt(1, sent[2001].body)), "2001");

  // On a known chain the same gap limit holds.
  std::vector<EncryptedOlm> more;
  for (int i = 0; i < 2002; ++i) more.push_back(take(p.a->encrypt("more")));
  EXPECT_EQ(error_of(p.b->decrypt(1, more[2001].body)), "could not decrypt: message is too far ahead");
  EXPECT_EQ(take(p.b->decrypt(1, more[2000].body)), "more");
}

TEST(OlmSession, DecryptErrorsLeaveTheSessionUsable) {
  Pair p;
  establish(p);
  const EncryptedOlm m = take(p.b->encrypt("good"));
  std::string tampered = m.body;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  const std::pair<std::pair<int, std::string>, std::string> cases[] = {
      {{2, m.body}, "message type must be 0 or 1"},
      {{-1, m.body}, "message type must be 0 or 1"},
      {{1, "not base64!"}, "invalid message: not valid base64"},
      {{1, "AAAA"}, "invalid message"},
      {{0, m.body}, "invalid pre-key message"},
      {{1, tampered}, "could not decrypt"},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_TRUE(starts_with(error_of(p.a->decrypt(in.first, in.second)), expected)) << expected;
  }
  EXPECT_EQ(take(p.a->decrypt(1, m.body)), "good");
}

TEST(OlmSession, RefusesToEncryptInvalidUtf8) {
  Pair p;
  establish(p);
  EXPECT_EQ(error_of(p.a->encrypt("\xff")), "could not encrypt: plaintext is not valid UTF-8");
}

TEST(OlmSession, MatchesPreKey) {
  Pair p;
  p.bob.generateOneTimeKeys(2);
  const auto keys = parse_key_map(p.bob.oneTimeKeys());
  const std::string alice_key = p.alice.identityKeys().curve25519;
  const std::string bob_key = p.bob.identityKeys().curve25519;
  Session a1 = take(p.alice.createOutboundSession(bob_key, keys.begin()->second));
  Session a2 = take(p.alice.createOutboundSession(bob_key, std::next(keys.begin())->second));
  const EncryptedOlm m1 = take(a1.encrypt("one"));
  const EncryptedOlm m1b = take(a1.encrypt("one again"));
  const EncryptedOlm m2 = take(a2.encrypt("two"));
  InboundCreation c = take(p.bob.createInboundSession(alice_key, m1.body));
  Session b1 = take(c.takeSession());

  EXPECT_TRUE(take(b1.matchesPreKey(alice_key, m1.body)));
  EXPECT_TRUE(take(b1.matchesPreKey(alice_key, m1b.body)));
  EXPECT_FALSE(take(b1.matchesPreKey(alice_key, m2.body)));
  EXPECT_FALSE(take(b1.matchesPreKey(Account::create().identityKeys().curve25519, m1.body)));
  EXPECT_EQ(error_of(b1.matchesPreKey("bad", m1.body)), "invalid curve25519 key: identity key");
  EXPECT_TRUE(starts_with(error_of(b1.matchesPreKey(alice_key, "AAAA")), "invalid pre-key message"));
  // It holds after the session has moved on and been stored.
  take(b1.decrypt(0, m1b.body));
  const auto key = key_bytes(9);
  Session stored = take(Session::unpickle(take(b1.pickle(key)), key));
  EXPECT_TRUE(take(stored.matchesPreKey(alice_key, m1.body)));
}

// A pre-key message sent to a fallback key can open a second session when replayed, because the
// fallback key is not consumed. The stored session recognises the replay even though it can no
// longer decrypt it, which is what lets the layer above refuse to open another session.
TEST(OlmSession, ReplayedFallbackPreKeyIsRecognisedByTheStoredSession) {
  Pair p;
  p.bob.generateFallbackKey();
  const std::string fallback = first_key(p.bob.fallbackKey());
  const std::string alice_key = p.alice.identityKeys().curve25519;
  Session a = take(p.alice.createOutboundSession(p.bob.identityKeys().curve25519, fallback));
  const EncryptedOlm m = take(a.encrypt("{\"type\":\"key_request\"}"));
  Session stored = take(take(p.bob.createInboundSession(alice_key, m.body)).takeSession());

  // The replay: the stored session matches it but cannot decrypt it again.
  EXPECT_TRUE(take(stored.matchesPreKey(alice_key, m.body)));
  EXPECT_TRUE(starts_with(error_of(stored.decrypt(0, m.body)), "could not decrypt"));
  // Without that check the account would open a duplicate session and yield the payload again.
  EXPECT_TRUE(p.bob.createInboundSession(alice_key, m.body).ok());
}

TEST(OlmSession, PickleRoundTripKeepsWorking) {
  Pair p;
  establish(p);
  const auto key = key_bytes(3);
  Session a = take(Session::unpickle(take(p.a->pickle(key)), key));
  Session b = take(Session::unpickle(take(p.b->pickle(key)), key));
  EXPECT_EQ(a.sessionId(), p.a->sessionId());
  EXPECT_EQ(take(a.decrypt(1, take(b.encrypt("after restore")).body)), "after restore");
  EXPECT_EQ(take(b.decrypt(1, take(a.encrypt("and back")).body)), "and back");
  EXPECT_TRUE(a.hasReceivedMessage());
}

}  // namespace
}  // namespace tovel::crypto

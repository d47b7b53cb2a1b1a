// Account: identity, signatures, one-time and fallback keys, and the rules of inbound creation.
#include "olm_helpers.hpp"

namespace tovel::crypto {
namespace {
using namespace test;

TEST(Account, IdentityKeysAndSignatures) {
  // Library setup must succeed before any keys are generated.
  ASSERT_TRUE(initialise());
  const Account a = Account::create();
  const IdentityKeys k = a.identityKeys();
  // 43 characters is unpadded Base64 of a 32-byte key: (32 × 4 + 2) / 3 = 43.
  EXPECT_EQ(k.curve25519.size(), 43u);
  EXPECT_EQ(k.ed25519.size(), 43u);
  // Two fresh accounts get different identity keys, so the keys are not fixed.
  EXPECT_NE(k.curve25519, Account::create().identityKeys().curve25519);
  // An exact string comparison pins the JSON format: curve25519 comes first, and there are no
  // spaces.
  EXPECT_EQ(a.identityKeysJson(), R"({"curve25519":")" + k.curve25519 + R"(","ed25519":")" + k.ed25519 + R"("})");
  const std::string sig = a.sign("Grüße, world");
  // A 64-byte signature encodes to (64 × 4 + 2) / 3 = 86 characters.
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_TRUE(verifySignature(k.ed25519, "Grüße, world", sig));
  // Replacing the non-ASCII ß with ss must break the signature, so the exact bytes of the message
  // are signed.
  EXPECT_FALSE(verifySignature(k.ed25519, "Grüsse, world", sig));
  EXPECT_EQ(sig, a.sign("Grüße, world"));  // Ed25519 is deterministic
}

TEST(Account, OneTimeKeysArePublishedOnce) {
  Account a = Account::create();
  // With no unpublished keys, the listing is an empty JSON object.
  EXPECT_EQ(a.oneTimeKeys(), "{}");
  a.generateOneTimeKeys(3);
  auto keys = parse_key_map(a.oneTimeKeys());
  ASSERT_EQ(keys.size(), 3u);
  // AAAAAQ encodes the four bytes 00 00 00 01, that is counter value 1.
  EXPECT_TRUE(keys.count("AAAAAQ"));  // ids are Base64 of a big-endian counter
  for (const auto& [id, key] : keys) EXPECT_EQ(key.size(), 43u);
  a.markKeysAsPublished();
  // Publishing hides keys from the listing but keeps them stored, as the count of 5 below shows.
  EXPECT_EQ(a.oneTimeKeys(), "{}");
  a.generateOneTimeKeys(2);
  auto more = parse_key_map(a.oneTimeKeys());
  EXPECT_EQ(more.size(), 2u);
  // Ids are not reused after publishing; each new key gets a fresh counter value.
  for (const auto& [id, key] : more) EXPECT_FALSE(keys.count(id));
  EXPECT_EQ(a.storedOneTimeKeyCount(), 5u);
  EXPECT_EQ(a.maxOneTimeKeys(), Account::kMaxOneTimeKeys);
}

// A published key that a peer claimed must still open its session long after 100 more keys were
// made (libolm drops it past 100); only the cap itself pushes the oldest key out.
TEST(Account, ClaimedKeysSurviveFarPastOneHundred) {
  Pair p;
  p.bob.generateOneTimeKeys(1);
  const std::string claimed = first_key(p.bob.oneTimeKeys());
  p.bob.markKeysAsPublished();
  for (int i = 0; i < 6; ++i) {
    p.bob.generateOneTimeKeys(50);
    p.bob.markKeysAsPublished();
  }
  // 1 + 6 × 50 = 301 stored keys, still below the cap.
  EXPECT_EQ(p.bob.storedOneTimeKeyCount(), 301u);
  Session a = take(p.alice.createOutboundSession(p.bob.identityKeys().curve25519, claimed));
  const EncryptedOlm m = take(a.encrypt("late"));
  InboundCreation c = take(p.bob.createInboundSession(p.alice.identityKeys().curve25519, m.body));
  EXPECT_EQ(c.plaintext(), "late");
  // The successful inbound session consumed the claimed key: 301 − 1 = 300.
  EXPECT_EQ(p.bob.storedOneTimeKeyCount(), 300u);

  // At the cap the oldest key goes.
  Account full = Account::create();
  full.generateOneTimeKeys(1);
  const std::string oldest = first_key(full.oneTimeKeys());
  // This makes 1 + kMaxOneTimeKeys keys in all, so one key must leave storage to hold the count at
  // the cap.
  full.generateOneTimeKeys(Account::kMaxOneTimeKeys);
  EXPECT_EQ(full.storedOneTimeKeyCount(), Account::kMaxOneTimeKeys);
  Session to_oldest = take(p.alice.createOutboundSession(full.identityKeys().curve25519, oldest));
  const EncryptedOlm m2 = take(to_oldest.encrypt("too late"));
  // The evicted key is reported the same way as a key that never existed.
  EXPECT_EQ(error_of(full.createInboundSession(p.alice.identityKeys().curve25519, m2.body)),
            "could not create inbound session: unknown one-time key");
}

TEST(Account, InboundCreationConsumesTheOneTimeKeyOnlyOnSuccess) {
  Pair p;
  p.bob.generateOneTimeKeys(2);
  const auto keys = parse_key_map(p.bob.oneTimeKeys());
  const std::string otk = keys.begin()->second;
  p.bob.markKeysAsPublished();
  const std::string alice_key = p.alice.identityKeys().curve25519;
  const std::string bob_key = p.bob.identityKeys().curve25519;

  Session a = take(p.alice.createOutboundSession(bob_key, otk));
  const EncryptedOlm m = take(a.encrypt("first"));

  // Failures leave the key in place: a damaged message, a message from another identity.
  std::string damaged = m.body;
  // Swapping one Base64 letter for another keeps the body decodable and the same length, but
  // corrupts its content.
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(starts_with(error_of(p.bob.createInboundSession(alice_key, damaged)),
                          "could not create inbound session"));
  EXPECT_EQ(error_of(p.bob.createInboundSession(Account::create().identityKeys().curve25519, m.body)),
            "could not create inbound session: the message was sent from another identity key");
  // Neither failure consumed a key: both are still stored.
  EXPECT_EQ(p.bob.storedOneTimeKeyCount(), 2u);

  InboundCreation c = take(p.bob.createInboundSession(alice_key, m.body));
  EXPECT_EQ(c.plaintext(), "first");
  EXPECT_EQ(p.bob.storedOneTimeKeyCount(), 1u);
  Session b = take(c.takeSession());
  // takeSession hands the session over only once; a second call fails.
  EXPECT_EQ(error_of(c.takeSession()), "session already taken");
  EXPECT_EQ(b.sessionId(), a.sessionId());
  // Only the receiving side counts as having received a message; Alice has sent but not received.
  EXPECT_TRUE(b.hasReceivedMessage());
  EXPECT_FALSE(a.hasReceivedMessage());

  // The same message, or a new session to the used key, can no longer open a session.
  EXPECT_EQ(error_of(p.bob.createInboundSession(alice_key, m.body)),
            "could not create inbound session: unknown one-time key");
  // A fresh session from Alice to the consumed key is refused just like the replayed message.
  Session a2 = take(p.alice.createOutboundSession(bob_key, otk));
  EXPECT_EQ(error_of(p.bob.createInboundSession(alice_key, take(a2.encrypt("x")).body)),
            "could not create inbound session: unknown one-time key");
}

TEST(Account, FallbackKeys) {
  Pair p;
  const std::string alice_key = p.alice.identityKeys().curve25519;
  const std::string bob_key = p.bob.identityKeys().curve25519;
  // An account starts with no fallback key, and forgetting one then reports false.
  EXPECT_EQ(p.bob.fallbackKey(), "{}");
  EXPECT_FALSE(p.bob.forgetFallbackKey());
  p.bob.generateFallbackKey();
  const std::string first = first_key(p.bob.fallbackKey());
  ASSERT_EQ(first.size(), 43u);
  p.bob.markKeysAsPublished();
  // Publishing hides the fallback key from the listing as it does for one-time keys.
  EXPECT_EQ(p.bob.fallbackKey(), "{}");
  EXPECT_FALSE(p.bob.forgetFallbackKey());  // only one fallback key so far
  // Generating again makes first the previous key and second the current key.
  p.bob.generateFallbackKey();
  const std::string second = first_key(p.bob.fallbackKey());
  EXPECT_NE(first, second);

  // The previous fallback key stays usable, and using a fallback key does not consume it.
  for (const std::string& key : {first, first, second}) {
    Session a = take(p.alice.createOutboundSession(bob_key, key));
    InboundCreation c = take(p.bob.createInboundSession(alice_key, take(a.encrypt("via fallback")).body));
    EXPECT_EQ(c.plaintext(), "via fallback");
  }
  // Forgetting drops the previous key, so first becomes unknown to Bob.
  EXPECT_TRUE(p.bob.forgetFallbackKey());
  Session a = take(p.alice.createOutboundSession(bob_key, first));
  EXPECT_EQ(error_of(p.bob.createInboundSession(alice_key, take(a.encrypt("gone")).body)),
            "could not create inbound session: unknown one-time key");
}

TEST(Account, SessionCreationErrors) {
  Pair p;
  p.bob.generateOneTimeKeys(1);
  const std::string otk = first_key(p.bob.oneTimeKeys());
  const std::string bob_key = p.bob.identityKeys().curve25519;
  const std::string alice_key = p.alice.identityKeys().curve25519;
  // The bad inputs are empty, too short, 44 characters, a character outside the alphabet, and a
  // trailing B. For the last one, 43 × 6 = 258 bits leave 2 unused bits beyond 32 bytes, and B
  // sets one of them.
  const std::string bad_keys[] = {"", "short", bob_key + "A", bob_key.substr(0, 42) + "!", bob_key.substr(0, 42) + "B"};
  for (const auto& bad : bad_keys) {
    EXPECT_TRUE(starts_with(error_of(p.alice.createOutboundSession(bad, otk)), "invalid curve25519 key")) << bad;
    EXPECT_TRUE(starts_with(error_of(p.alice.createOutboundSession(bob_key, bad)), "invalid curve25519 key")) << bad;
    // The identity key is checked before the message, so the key error is reported even with a
    // message body.
    EXPECT_TRUE(starts_with(error_of(p.bob.createInboundSession(bad, "AwoA")), "invalid curve25519 key")) << bad;
  }
  // The all-zero point is of small order: no session may be built on it.
  EXPECT_EQ(error_of(p.alice.createOutboundSession(bob_key, std::string(43, 'A'))),
            "could not create outbound session: their keys are not usable");
  // Inputs that are empty, not Base64, or too short to be a pre-key message are all refused under
  // the same error prefix.
  for (const char* bad : {"", "!!!!", "AwoA", "Ag", "AAAA"}) {
    EXPECT_TRUE(starts_with(error_of(p.bob.createInboundSession(alice_key, bad)), "invalid pre-key message")) << bad;
  }
}

}  // namespace
}  // namespace tovel::crypto

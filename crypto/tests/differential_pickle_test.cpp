// Pickles in libolm's format: each side opens the other's, for all four classes, and the restored
// objects go on working with the original peer.
#include "libolm.hpp"
#include "olm_helpers.hpp"

namespace tovel::crypto {
namespace {
using namespace test;

const std::string kKey(32, '\x42');
ByteView key() { return bytes_of(kKey); }

class PickleInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initialise()); }
};

TEST_F(PickleInterop, Accounts) {
  Account ours = Account::create();
  ours.generateOneTimeKeys(4);
  ours.generateFallbackKey();
  ours.markKeysAsPublished();
  ours.generateOneTimeKeys(2);
  ours.generateFallbackKey();
  std::string err;
  auto theirs = libolm::Account::unpickle(take(ours.pickle(key())), kKey, &err);
  ASSERT_TRUE(theirs) << err;
  EXPECT_EQ(theirs->curve25519(), ours.identityKeys().curve25519);
  EXPECT_EQ(theirs->ed25519(), ours.identityKeys().ed25519);
  EXPECT_EQ(parse_key_map(theirs->oneTimeKeys()), parse_key_map(ours.oneTimeKeys()));
  EXPECT_EQ(parse_key_map(theirs->fallbackKey()), parse_key_map(ours.fallbackKey()));
  // Ed25519 is deterministic, so the same expanded key must give the same signature.
  EXPECT_EQ(theirs->sign("statement"), ours.sign("statement"));
  EXPECT_FALSE(libolm::Account::unpickle(take(ours.pickle(key_bytes(1))), kKey, &err));

  libolm::Account original;
  original.generateOneTimeKeys(3);
  original.generateFallbackKey();
  Account back = take(Account::unpickle(original.pickle(kKey), key()));
  EXPECT_EQ(back.identityKeys().ed25519, original.ed25519());
  EXPECT_EQ(parse_key_map(back.oneTimeKeys()), parse_key_map(original.oneTimeKeys()));
  EXPECT_EQ(parse_key_map(back.fallbackKey()), parse_key_map(original.fallbackKey()));
  EXPECT_EQ(back.sign("statement"), original.sign("statement"));
  EXPECT_EQ(error_of(Account::unpickle(original.pickle(std::string(32, 'x')), key())),
            "could not unpickle account: wrong pickle key or damaged pickle");

  // The restored account answers a session opened to one of the original's keys.
  Account peer = Account::create();
  Session s = take(peer.createOutboundSession(back.identityKeys().curve25519, first_key(original.oneTimeKeys())));
  EXPECT_EQ(take(back.createInboundSession(peer.identityKeys().curve25519, take(s.encrypt("hi")).body)).plaintext(), "hi");
}

TEST_F(PickleInterop, SessionsContinueAcrossImplementations) {
  Account ours = Account::create();
  libolm::Account theirs;
  theirs.generateOneTimeKeys(1);
  Session s = take(ours.createOutboundSession(theirs.curve25519(), first_key(theirs.oneTimeKeys())));
  std::string err, plain;
  const EncryptedOlm open = take(s.encrypt("open"));
  auto t = libolm::Session::inbound(theirs, ours.identityKeys().curve25519, open.body, &err);
  ASSERT_TRUE(t) << err;
  ASSERT_TRUE(t->decrypt(0, open.body, &plain)) << plain;
  take(s.decrypt(1, t->encrypt("ack").body));
  // Leave skipped keys behind on our side so that every list in the pickle is filled.
  std::vector<libolm::Encrypted> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(t->encrypt("pending " + std::to_string(i)));
  take(s.decrypt(1, pending[2].body));

  // Ours → libolm: the copy keeps talking to the original libolm peer and reads the skipped message.
  auto copy = libolm::Session::unpickle(take(s.pickle(key())), kKey, &err);
  ASSERT_TRUE(copy) << err;
  EXPECT_EQ(copy->id(), s.sessionId());
  ASSERT_TRUE(copy->decrypt(1, pending[0].body, &plain)) << plain;
  EXPECT_EQ(plain, "pending 0");
  const libolm::Encrypted m = copy->encrypt("from the copy");
  ASSERT_TRUE(t->decrypt(m.type, m.body, &plain)) << plain;
  EXPECT_EQ(plain, "from the copy");

  // libolm → ours, likewise.
  Session back = take(Session::unpickle(t->pickle(kKey), key()));
  EXPECT_EQ(back.sessionId(), t->id());
  EXPECT_TRUE(back.hasReceivedMessage());
  const EncryptedOlm reply = take(back.encrypt("from our copy"));
  ASSERT_TRUE(copy->decrypt(reply.messageType, reply.body, &plain)) << plain;
  EXPECT_EQ(plain, "from our copy");
  EXPECT_EQ(error_of(Session::unpickle(t->pickle(std::string(32, 'y')), key())),
            "could not unpickle session: wrong pickle key or damaged pickle");
}

TEST_F(PickleInterop, GroupSessions) {
  GroupSession ours = GroupSession::create();
  const std::string key_at_0 = ours.sessionKey();
  take(ours.encrypt("one"));
  std::string err, plain;
  std::uint32_t index = 0;
  auto theirs = libolm::GroupOut::unpickle(take(ours.pickle(key())), kKey, &err);
  ASSERT_TRUE(theirs) << err;
  EXPECT_EQ(theirs->index(), 1u);
  EXPECT_EQ(theirs->id(), ours.sessionId());
  EXPECT_EQ(theirs->sessionKey(), ours.sessionKey());  // deterministic signature over the same bytes
  InboundGroupSession in = take(InboundGroupSession::fromSessionKey(key_at_0));
  EXPECT_EQ(take(in.decrypt(theirs->encrypt("two"))).messageIndex, 1u);

  GroupSession back = take(GroupSession::unpickle(theirs->pickle(kKey), key()));
  EXPECT_EQ(back.messageIndex(), 2u);
  EXPECT_EQ(take(in.decrypt(take(back.encrypt("three")))).plaintext, "three");

  // Inbound sessions, with the furthest ratchet and the verified flag, both ways.
  auto in_theirs = libolm::GroupIn::unpickle(take(in.pickle(key())), kKey, &err);
  ASSERT_TRUE(in_theirs) << err;
  EXPECT_EQ(in_theirs->firstKnownIndex(), 0u);
  ASSERT_TRUE(in_theirs->decrypt(take(back.encrypt("four")), &plain, &index)) << plain;
  EXPECT_EQ(index, 3u);
  InboundGroupSession in_back = take(InboundGroupSession::unpickle(in_theirs->pickle(kKey), key()));
  EXPECT_EQ(in_back.sessionId(), ours.sessionId());
  EXPECT_EQ(take(in_back.decrypt(take(back.encrypt("five")))).messageIndex, 4u);
  EXPECT_EQ(*in_back.exportAt(2), in_theirs->exportAt(2));
  EXPECT_EQ(error_of(InboundGroupSession::unpickle(in_theirs->pickle(std::string(32, 'z')), key())),
            "could not unpickle inbound group session: wrong pickle key or damaged pickle");
}

}  // namespace
}  // namespace tovel::crypto

// Every kind of failure the core reports, with the code a caller decides on: one case per kind and
// object, so that a failure reported under the wrong kind shows up here.
#include "olm_helpers.hpp"
#include "primitives.hpp"

namespace tovel::crypto {
namespace {
using namespace test;

template <class T>
ErrorCode code_of(const Result<T>& r) {
  if (r.ok()) {
    ADD_FAILURE() << "expected a failure";
    return ErrorCode{0};
  }
  return r.error().code;
}

// A Base64 text with one byte changed at offset (counted from the end when negative).
std::string with_byte_flipped(const std::string& text, long offset) {
  Bytes raw = *base64_decode_public(text);
  const std::size_t at = offset < 0 ? raw.size() - static_cast<std::size_t>(-offset) : static_cast<std::size_t>(offset);
  raw[at] ^= 0x01;
  return base64_encode_public(raw);
}

// An exported key that names the session's signing key over a ratchet that is not the session's:
// its messages verify, but no message key matches.
std::string export_with_other_ratchet(const GroupSession& out) {
  Bytes raw(1 + 4 + 128 + 32, 0x42);
  raw[0] = 1;
  raw[1] = raw[2] = raw[3] = raw[4] = 0;
  const auto signing = *base64_decode_key(out.sessionId());
  std::memcpy(raw.data() + 133, signing.data(), 32);
  return base64_encode(raw);
}

TEST(ErrorCodes, MegolmFailures) {
  GroupSession out = GroupSession::create();
  const std::string early = take(out.encrypt("early"));
  take(out.encrypt("skipped"));
  InboundGroupSession late = take(InboundGroupSession::fromSessionKey(out.sessionKey()));
  const std::string current = take(out.encrypt("current"));
  InboundGroupSession wrong_ratchet = take(InboundGroupSession::import(export_with_other_ratchet(out)));
  GroupSession other = GroupSession::create();
  std::string tampered_key = out.sessionKey();
  tampered_key[100] = tampered_key[100] == 'A' ? 'B' : 'A';

  const std::pair<ErrorCode, ErrorCode> cases[] = {
      {code_of(late.decrypt(take(other.encrypt("forged")))), ErrorCode::BadSignature},
      {code_of(late.decrypt(with_byte_flipped(current, 5))), ErrorCode::BadSignature},
      {code_of(wrong_ratchet.decrypt(current)), ErrorCode::BadMac},
      {code_of(late.decrypt("")), ErrorCode::BadMessage},
      {code_of(late.decrypt(current.substr(0, 40))), ErrorCode::BadMessage},
      {code_of(late.decrypt("$$$")), ErrorCode::BadBase64},
      {code_of(InboundGroupSession::fromSessionKey(tampered_key)), ErrorCode::BadSignature},
      {code_of(InboundGroupSession::fromSessionKey(out.sessionKey().substr(0, 300))), ErrorCode::BadKey},
      {code_of(InboundGroupSession::fromSessionKey("%%")), ErrorCode::BadBase64},
      {code_of(InboundGroupSession::import(out.sessionKey())), ErrorCode::BadKey},
      {code_of(out.encrypt("\xc0\xaf")), ErrorCode::BadArgument},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;

  // A message from before the copy's first index carries both indexes, so the caller can tell a
  // key it lacks from a damaged message without reading the message itself.
  const auto missing = late.decrypt(early);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::UnknownMessageIndex);
  EXPECT_EQ(missing.error().messageIndex, 0u);
  EXPECT_EQ(missing.error().firstKnownIndex, 2u);
  EXPECT_EQ(missing.error().message, "could not decrypt: unknown message index");
  // Other failures carry no indexes.
  EXPECT_FALSE(late.decrypt(take(other.encrypt("x"))).error().firstKnownIndex.has_value());
  EXPECT_EQ(take(late.decrypt(current)).plaintext, "current");
}

TEST(ErrorCodes, OlmFailures) {
  Pair p;
  establish(p);
  const std::string alice_key = p.alice.identityKeys().curve25519;
  const EncryptedOlm normal = take(p.b->encrypt("normal"));
  EXPECT_EQ(take(p.a->decrypt(1, normal.body)), "normal");
  const EncryptedOlm next = take(p.a->encrypt("next"));

  // A pre-key message to a one-time key that Bob never had (a second account's key).
  Account stranger = Account::create();
  stranger.generateOneTimeKeys(1);
  Session to_stranger = take(p.alice.createOutboundSession(p.bob.identityKeys().curve25519, first_key(stranger.oneTimeKeys())));
  const EncryptedOlm misaddressed = take(to_stranger.encrypt("lost"));

  const std::pair<ErrorCode, ErrorCode> cases[] = {
      {code_of(p.a->decrypt(1, normal.body)), ErrorCode::UnknownMessageIndex},
      {code_of(p.b->decrypt(1, with_byte_flipped(next.body, -1))), ErrorCode::BadMac},
      {code_of(p.b->decrypt(1, "AAAA")), ErrorCode::BadMessage},
      {code_of(p.b->decrypt(1, "%%%")), ErrorCode::BadBase64},
      {code_of(p.b->decrypt(2, next.body)), ErrorCode::BadArgument},
      {code_of(p.bob.createInboundSession(alice_key, misaddressed.body)), ErrorCode::UnknownOneTimeKey},
      {code_of(p.bob.createInboundSession(p.bob.identityKeys().curve25519, misaddressed.body)), ErrorCode::BadMessage},
      {code_of(p.alice.createOutboundSession("AAAA", alice_key)), ErrorCode::BadKey},
      {code_of(p.alice.createOutboundSession("short", alice_key)), ErrorCode::BadBase64},
      {code_of(p.a->encrypt("\xff")), ErrorCode::BadArgument},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
  EXPECT_EQ(take(p.b->decrypt(1, next.body)), "next");

  // The session of a creation result is handed over once.
  Account carol = Account::create();
  carol.generateOneTimeKeys(1);
  Session to_carol = take(p.alice.createOutboundSession(carol.identityKeys().curve25519, first_key(carol.oneTimeKeys())));
  InboundCreation created = take(carol.createInboundSession(alice_key, take(to_carol.encrypt("hi")).body));
  take(created.takeSession());
  EXPECT_EQ(code_of(created.takeSession()), ErrorCode::BadState);
}

TEST(ErrorCodes, PickleFailures) {
  const auto key = key_bytes(7);
  const auto other_key = key_bytes(8);
  Account account = Account::create();
  const std::string pickled = take(account.pickle(key));
  const std::string group = take(GroupSession::create().pickle(key));
  const std::pair<ErrorCode, ErrorCode> cases[] = {
      {code_of(Account::unpickle(pickled, other_key)), ErrorCode::BadPickle},
      {code_of(Account::unpickle(pickled.substr(0, 20), key)), ErrorCode::BadPickle},
      {code_of(Account::unpickle("%%%", key)), ErrorCode::BadBase64},
      {code_of(Account::unpickle(pickled, key_bytes(7, 31))), ErrorCode::BadArgument},
      {code_of(account.pickle(key_bytes(7, 33))), ErrorCode::BadArgument},
      {code_of(Session::unpickle(pickled, key)), ErrorCode::BadPickle},
      {code_of(InboundGroupSession::unpickle(group, other_key)), ErrorCode::BadPickle},
      {code_of(GroupSession::unpickle(group, key_bytes(8, 16))), ErrorCode::BadArgument},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

}  // namespace
}  // namespace tovel::crypto

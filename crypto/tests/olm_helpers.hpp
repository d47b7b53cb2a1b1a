#pragma once

#include <map>
#include <regex>

#include "test_util.hpp"

namespace tovel::crypto::test {

// Parses the flat JSON object {"id":"key",…} that the account's key listings return.
inline std::map<std::string, std::string> parse_key_map(const std::string& json) {
  std::map<std::string, std::string> out;
  static const std::regex entry(R"rx("([^"]+)":"([^"]+)")rx");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), entry); it != std::sregex_iterator(); ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

inline std::string first_key(const std::string& json) {
  auto m = parse_key_map(json);
  return m.empty() ? std::string() : m.begin()->second;
}

// Alice opens a session to Bob with one of Bob's one-time keys and sends "hello"; Bob answers the
// pre-key message. Returns both sessions.
struct Pair {
  Account alice = Account::create();
  Account bob = Account::create();
  std::optional<Session> a, b;
};

inline void establish(Pair& p) {
  p.bob.generateOneTimeKeys(1);
  const std::string otk = first_key(p.bob.oneTimeKeys());
  p.bob.markKeysAsPublished();
  p.a = take(p.alice.createOutboundSession(p.bob.identityKeys().curve25519, otk));
  const EncryptedOlm first = take(p.a->encrypt("hello"));
  EXPECT_EQ(first.messageType, 0);
  InboundCreation created = take(p.bob.createInboundSession(p.alice.identityKeys().curve25519, first.body));
  EXPECT_EQ(created.plaintext(), "hello");
  p.b = take(created.takeSession());
}

}  // namespace tovel::crypto::test

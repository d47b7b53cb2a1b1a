// Pickles of all four classes: round trips, key checks and damage.
#include "olm_helpers.hpp"

namespace tovel::crypto {
namespace {
using namespace test;

// One row per pickled class: its name, the prefix every unpickle error for it carries, and
// closures that pickle a fixed instance or unpickle to a bare Status, so one loop can test all
// four classes.
struct Kind {
  const char* name;
  const char* phrase;
  std::function<Result<std::string>(ByteView)> pickle;
  std::function<Status(const std::string&, ByteView)> unpickle;
};

// The fixtures are function statics, so every call returns closures over the same objects. The
// ready flag makes establish run only once, since it generates and publishes keys and sets p.a;
// calling kinds() again only rebuilds the vector.
std::vector<Kind> kinds() {
  static Pair p;
  static bool ready = false;
  if (!ready) {
    establish(p);
    ready = true;
  }
  static GroupSession group = GroupSession::create();
  // The inbound session is built from the outbound group session's key, so both group rows pickle
  // related state.
  static InboundGroupSession inbound = take(InboundGroupSession::fromSessionKey(group.sessionKey()));
  // Discards the unpickled object and keeps only success or the error, giving all four unpickle
  // closures the same signature.
  auto as_status = [](auto r) -> Status {
    if (!r.ok()) return r.error();
    return Done{};
  };
  return {
      {"account", "could not unpickle account", [](ByteView k) { return p.alice.pickle(k); },
       [=](const std::string& s, ByteView k) { return as_status(Account::unpickle(s, k)); }},
      {"session", "could not unpickle session", [](ByteView k) { return p.a->pickle(k); },
       [=](const std::string& s, ByteView k) { return as_status(Session::unpickle(s, k)); }},
      {"group session", "could not unpickle group session", [](ByteView k) { return group.pickle(k); },
       [=](const std::string& s, ByteView k) { return as_status(GroupSession::unpickle(s, k)); }},
      {"inbound group session", "could not unpickle inbound group session",
       [](ByteView k) { return inbound.pickle(k); },
       [=](const std::string& s, ByteView k) { return as_status(InboundGroupSession::unpickle(s, k)); }},
  };
}

TEST(Pickle, EveryKindRoundTripsAndRefusesOtherKeysAndDamage) {
  const auto key = key_bytes(0x11);
  const auto other = key_bytes(0x12);
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    const std::string pickled = take(k.pickle(key));
    EXPECT_TRUE(k.unpickle(pickled, key).ok());
    EXPECT_EQ(error_of(k.unpickle(pickled, other)), std::string(k.phrase) + ": wrong pickle key or damaged pickle");
    // The lengths 0, 31 and 33 bracket the required 32. Pickling and unpickling must both refuse
    // them with the same message for every class.
    for (std::size_t len : {0u, 31u, 33u}) {
      const auto bad = key_bytes(0x11, len);
      EXPECT_EQ(error_of(k.pickle(bad)), "pickle key must be 32 bytes");
      EXPECT_EQ(error_of(k.unpickle(pickled, bad)), "pickle key must be 32 bytes");
    }
    std::string damaged = pickled;
    // Switching one character between 'A' and 'B' always changes it. Only the prefix is checked,
    // because the rest of the message may depend on which check the damage trips.
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_TRUE(starts_with(error_of(k.unpickle(damaged, key)), k.phrase));
    EXPECT_TRUE(starts_with(error_of(k.unpickle(pickled.substr(0, pickled.size() - 4), key)), k.phrase));
    EXPECT_TRUE(starts_with(error_of(k.unpickle("", key)), k.phrase));
    EXPECT_TRUE(starts_with(error_of(k.unpickle("not a pickle", key)), k.phrase));
  }
  // A pickle of one kind does not open as another.
  const std::string account = take(kinds()[0].pickle(key));
  // An account pickle under the right key must still fail to open as each other kind, with that
  // kind's own phrase.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(starts_with(error_of(kinds()[i].unpickle(account, key)), kinds()[i].phrase));
}

TEST(Pickle, AccountKeepsEverything) {
  const auto key = key_bytes(0x21);
  Account a = Account::create();
  a.generateOneTimeKeys(3);
  a.generateFallbackKey();
  a.markKeysAsPublished();
  // Generating after publishing leaves the pickle holding keys on both sides of the publish and
  // two fallback keys; 3 + 2 gives the stored count of 5 checked below.
  a.generateOneTimeKeys(2);
  a.generateFallbackKey();
  Account b = take(Account::unpickle(take(a.pickle(key)), key));
  EXPECT_EQ(b.identityKeysJson(), a.identityKeysJson());
  EXPECT_EQ(b.oneTimeKeys(), a.oneTimeKeys());
  EXPECT_EQ(b.fallbackKey(), a.fallbackKey());
  // Equal signatures on the same message show the signing key survived, because Ed25519 signing is
  // deterministic.
  EXPECT_EQ(b.sign("x"), a.sign("x"));
  EXPECT_EQ(b.storedOneTimeKeyCount(), 5u);
  EXPECT_TRUE(b.forgetFallbackKey());  // both fallback keys came back
  b.generateOneTimeKeys(1);
  // Checks the new key's id against a fixed value, which shows the id counter was restored from
  // the pickle rather than restarted.
  EXPECT_EQ(parse_key_map(b.oneTimeKeys()).rbegin()->first, "AAAACA");  // ids continue: 8
}

}  // namespace
}  // namespace tovel::crypto

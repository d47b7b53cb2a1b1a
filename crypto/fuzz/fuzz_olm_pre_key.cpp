// Pre-key messages into inbound session creation and pre-key matching.
#include "fuzz_common.hpp"

using namespace tovel::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = initialise();
  static Account peer = Account::create();
  static const std::string account_pickle = [] {
    Account a = Account::create();
    a.generateOneTimeKeys(3);
    a.generateFallbackKey();
    return fuzz::must(a.pickle(fuzz::key_view()));
  }();
  static Session session = [] {
    Account a = fuzz::must(Account::unpickle(account_pickle, fuzz::key_view()));
    return fuzz::must(peer.createOutboundSession(a.identityKeys().curve25519, a.identityKeys().curve25519));
  }();
  (void)ready;
  // Each input starts from the same stored account, as the application does.
  Account account = fuzz::must(Account::unpickle(account_pickle, fuzz::key_view()));
  const std::string sender = peer.identityKeys().curve25519;
  fuzz::both_forms(data, size, [&](const std::string& body) {
    (void)account.createInboundSession(sender, body);
    (void)session.matchesPreKey(sender, body);
  });
  return 0;
}

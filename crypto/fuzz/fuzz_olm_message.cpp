// Normal and pre-key messages into an established session's decryption.
#include "fuzz_common.hpp"

using namespace tovel::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = initialise();
  // Built once: a session between two new accounts in which both sides have sent and decrypted a
  // message. It is pickled so that each input starts from that state.
  static const std::string session_pickle = [] {
    Account alice = Account::create();
    Account bob = Account::create();
    bob.generateOneTimeKeys(1);
    const std::string keys = bob.oneTimeKeys();
    // Takes the 43 characters after the first ":\"" in the one-time keys' JSON, which is the first
    // key.
    const std::string otk = keys.substr(keys.find(":\"") + 2, 43);
    Session a = fuzz::must(alice.createOutboundSession(bob.identityKeys().curve25519, otk));
    InboundCreation c = fuzz::must(bob.createInboundSession(alice.identityKeys().curve25519,
                                                            fuzz::must(a.encrypt("hi")).body));
    Session b = fuzz::must(c.takeSession());
    (void)fuzz::must(a.decrypt(1, fuzz::must(b.encrypt("ack")).body));
    return fuzz::must(a.pickle(fuzz::key_view()));
  }();
  (void)ready;
  if (size == 0) return 0;
  // The low bit of the first byte picks message type 0 or 1; the remaining bytes are the body.
  const int type = data[0] & 1;
  // Unpickled anew for each input, so one input's decryption cannot change the state the next one
  // sees.
  Session s = fuzz::must(Session::unpickle(session_pickle, fuzz::key_view()));
  fuzz::both_forms(data + 1, size - 1, [&](const std::string& body) { (void)s.decrypt(type, body); });
  return 0;
}

// Megolm messages into group decryption.
#include "fuzz_common.hpp"

using namespace tovel::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = initialise();
  // The outbound session and its key are made once. A fresh inbound session is built from that key
  // for every input, so no decryption state carries over between inputs.
  static GroupSession out = GroupSession::create();
  static const std::string key = out.sessionKey();
  (void)ready;
  InboundGroupSession in = fuzz::must(InboundGroupSession::fromSessionKey(key));
  fuzz::both_forms(data, size, [&](const std::string& message) { (void)in.decrypt(message); });
  return 0;
}

// Shared (signed) session keys.
#include "fuzz_common.hpp"

using namespace tovel::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = initialise();
  (void)ready;
  // Each form that parses as a signed session key is then exported at its first known index, which
  // exercises export from the parsed state.
  fuzz::both_forms(data, size, [](const std::string& key) {
    auto in = InboundGroupSession::fromSessionKey(key);
    if (in.ok()) (void)in->exportAt(in->firstKnownIndex());
  });
  return 0;
}
